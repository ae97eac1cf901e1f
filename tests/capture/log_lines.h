#pragma once
// Collects the log lines written while it lives (info level and up).

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace capture::testing {

class LogLines {
public:
    LogLines() {
        setenv("SPDLOG_LEVEL", "info", 1);
        logging::init_logging();
        ::testing::internal::CaptureStderr();
    }
    ~LogLines() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }

    // Lines that contain `needle`, in order; ends the capture.
    std::vector<std::string> matching(const std::string& needle) {
        if (!taken_) {
            text_ = ::testing::internal::GetCapturedStderr();
            taken_ = true;
        }
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    bool taken_ = false;
    std::string text_;
};

}  // namespace capture::testing
