#pragma once
// The pages' combat-view commands: the two combat resets and the choice of
// target mode, boss adds and phantom entities. Each takes the calculator
// lock for its own change only; the next pass sees it.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

Result<std::string> reset_combat_command(const CommandCall& call);
Result<std::string> restart_target_only_command(const CommandCall& call);
Result<std::string> set_target_mode_command(const CommandCall& call);
Result<std::string> get_target_mode_command(const CommandCall& call);
Result<std::string> set_boss_adds_enabled_command(const CommandCall& call);
Result<std::string> set_show_phantom_entities_command(const CommandCall& call);

}  // namespace app
