#pragma once
// Fixture folders and a view of the debug log for the start-up tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "temp_folder.h"

namespace startup_test {

namespace fs = std::filesystem;

// The test program runs with the logging facade installed, as the program does.
class InstalledLogging : public ::testing::Environment {
public:
    void SetUp() override { logging::init_logging({"test", 0}); }
};
inline const auto* const kInstalledLogging = ::testing::AddGlobalTestEnvironment(new InstalledLogging);

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh folder per test, removed when the test ends.
inline fs::path fresh_folder(const std::string& tag) { return test_folder::folder_for_test(tag); }

// Lines logged while it lives (through the debug file), without their time.
// Every line is kept: a line that meets another thread's write waits for it.
class LogCapture {
public:
    explicit LogCapture(const fs::path& folder) : folder_(folder / "log") {
        logging::set_debug_file_waits_for_lock(true);
        auto started = logging::start_debug_log_file(true, folder_, folder_);
        EXPECT_TRUE(started) << (started ? "" : started.error());
    }
    ~LogCapture() {
        (void)logging::start_debug_log_file(false, folder_, folder_);
        logging::set_debug_file_waits_for_lock(false);
    }

    std::vector<std::string> lines() const {
        logging::flush_debug_log_file();
        std::vector<std::string> out;
        std::istringstream in(read_file(folder_ / "debug.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find("[BUILD]") != std::string::npos) continue;
            out.push_back(line.size() > 13 ? line.substr(13) : line);
        }
        return out;
    }

    // Lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    fs::path folder_;
};

// Sets or removes environment variables for one scope.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

}  // namespace startup_test
