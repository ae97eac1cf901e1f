#pragma once
// The details window's commands: the details context, one target's skill
// details and the local player's own skill breakdown over the meter view.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

// Sync: built under the calculator lock, written after it is released.
Result<std::string> get_details_context(const CommandCall& call);

// Async: run on the blocking pool under the calculator lock.
Result<std::string> get_skill_details(const CommandCall& call);
Result<std::string> get_personal_skill_details(const CommandCall& call);

}  // namespace app
