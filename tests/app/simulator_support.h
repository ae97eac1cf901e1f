#pragma once
// The session simulator of this build, run from the app tests.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_paths.h"

namespace app::testing {

// Runs the session simulator with the given arguments; true when it ended well.
inline bool run_simulator(std::vector<std::string> args) {
    const std::string simulator = test_paths::build_dir() + "/tools/session_simulator/session_simulator";
    args.insert(args.begin(), simulator);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, simulator.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace app::testing
