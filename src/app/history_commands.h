#pragma once
// The history and replay pages' reading commands. All are async: the whole
// body runs on the blocking pool on a copy of the fight history handle.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

Result<std::string> get_fight_history(const CommandCall& call);
Result<std::string> get_replay_fights(const CommandCall& call);
Result<std::string> get_fight_run_stats(const CommandCall& call);
Result<std::string> load_fight(const CommandCall& call);
Result<std::string> load_fight_replay(const CommandCall& call);
// Holds the shared NPC name table for the length of the call.
Result<std::string> load_replay_view(const CommandCall& call);

}  // namespace app
