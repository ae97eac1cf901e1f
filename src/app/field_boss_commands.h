#pragma once
// The pages' field-boss and world-event commands.

#include <string>

#include "common/result.h"

namespace app {

struct CommandCall;

Result<std::string> get_field_boss_schedule(const CommandCall& call);
Result<std::string> get_field_boss_roster(const CommandCall& call);
Result<std::string> get_world_event_schedule(const CommandCall& call);

}  // namespace app
