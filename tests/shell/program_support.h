#pragma once
// What the tests of the built program share: its path, a file's text, and
// waiting on the program for a condition.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_paths.h"

namespace shell_test {

inline const std::string kProgram = test_paths::build_dir() + "/src/movrix-dps-meter";

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// False when `done` still does not hold after `max_ms`.
template <typename Predicate>
bool wait_until(Predicate done, int max_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace shell_test
