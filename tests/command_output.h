#pragma once
// A command's standard output, for tests that run a tool of the system.

#include <cstdio>
#include <string>

namespace test_support {

// Standard output of a command line made only of the test's own texts.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

}  // namespace test_support
