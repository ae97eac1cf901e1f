#pragma once
// Collects the log lines written while it lives (info level and up).

#include <string>
#include <vector>

#include "logging/logger.h"

namespace capture::testing {

class LogLines {
public:
    std::vector<std::string> matching(const std::string& needle) { return capture_.matching(needle); }
    std::vector<std::string> lines() { return capture_.lines(); }

private:
    logging::LogCapture capture_{logging::Level::Info};
};

}  // namespace capture::testing
