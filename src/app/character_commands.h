#pragma once
// The character-tracking commands of the pages: the own character, the
// checklist, its account labels and rename merge, the account's resources,
// the party room, the pet collection and the hidden-cube tracker.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

Result<std::string> get_character_checklist(const CommandCall& call);
Result<std::string> get_account_resources(const CommandCall& call);
Result<std::string> get_own_character(const CommandCall& call);
Result<std::string> get_party_room(const CommandCall& call);
Result<std::string> get_pet_collection(const CommandCall& call);
Result<std::string> get_hidden_cube_tracker(const CommandCall& call);
Result<std::string> set_checklist_account_command(const CommandCall& call);
Result<std::string> merge_checklist_renamed_character(const CommandCall& call);

}  // namespace app
