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

// Starts the task that re-applies the profile every 500 ms, the first time
// 500 ms from now.
void run_performance_profile_loop(AppHandle& app);

// Applies once now, then starts the loop.
void start_performance_profile(AppHandle& app);

}  // namespace app
