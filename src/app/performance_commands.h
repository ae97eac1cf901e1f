#pragma once
// The performance profile as the program sees it: the command that answers
// it to the pages, and its application at start-up, every 500 ms and after
// the settings commands that change it.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

class AppHandle;

Result<std::string> get_performance_profile_command(const CommandCall& call);

// Acts only when the profile changed since the last apply; no error.
void apply_performance_profile(AppHandle& app);

// Applies once now, then starts the task that re-applies every 500 ms.
void start_performance_profile(AppHandle& app);

}  // namespace app
