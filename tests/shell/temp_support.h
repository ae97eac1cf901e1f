#pragma once
// A display test's scratch files, in a folder of this program's own below
// the temporary folder, removed when the program ends: the web processes
// of the test's windows write their caches there until then.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace shell_test {

// This program's children whose name starts with `prefix`, from /proc.
inline std::vector<pid_t> children_named(const std::string& prefix) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid …": the name may hold spaces and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        if (parent == ::getpid() && line.compare(open + 1, prefix.size(), prefix) == 0) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Ends the web engine's helper processes and waits for them. They outlive
// the last window by a moment and can write their storage after the folder
// is gone, leaving it behind in the temporary folder.
inline void end_web_engine_processes() {
    const auto processes = children_named("WebKit");
    for (const pid_t pid : processes) ::kill(pid, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const pid_t pid : processes) {
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// A test that starts the built program takes in its orphans: the program's
// web engine processes outlive it by a moment and, once this process is
// their parent, end_web_engine_processes waits for them before the test's
// folder goes.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

class ShellTempRoot {
public:
    ~ShellTempRoot() { end_web_engine_processes(); }  // before the folder goes
    const std::filesystem::path& path() const { return folder_.path(); }

private:
    test_folder::TempFolder folder_{"movrix-shell-test"};
};

inline const std::filesystem::path& temp_root() {
    static const ShellTempRoot root;
    return root.path();
}

inline std::filesystem::path temp_path(const char* name) { return temp_root() / name; }

}  // namespace shell_test
