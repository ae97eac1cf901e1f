/*
 * Checks the crash log that the panic hook writes when a process ends through terminate or a fatal
 * signal, or reports a caught exception. The failures are staged in forked children through
 * in_child, since they kill the process; the parent then reads the log with lines_of and looks at
 * the exit status. The log file is the one thing that child and parent share.
 */
#include "common/panic_hook.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace common {
namespace {

namespace fs = std::filesystem;

// A folder of its own for one test's crash log, removed when the test ends.
struct FreshDir {
    explicit FreshDir(const std::string& name)
        : path(fs::temp_directory_path() / ("movrix-panic-" + name + "-" + std::to_string(getpid()))) {
        // A folder left by an earlier run with the same process id would add its old lines to the
        // counts.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~FreshDir() {
        // The overload with an error code does not throw when the removal fails, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs `body` in a child process with the hook installed; answers its status.
template <typename Body>
int in_child(const fs::path& crash_log, Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        install_panic_hook(crash_log);
        // Nothing may catch what the body throws: it must reach terminate.
        [&]() noexcept { body(); }();
        // _exit skips the exit handlers and stream flushing inherited from the parent, so the
        // child does not print the test output again.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(PanicHook, TerminateLeavesOneWellFormedLine) {
    FreshDir dir("terminate");
    fs::path log = dir.path / "crash.log";
    int status = in_child(log, [] {
        try {
            panic("store invariant broken");
        } catch (...) {
            // panic has already been caught here, yet the place it was called from must still
            // reach the line, and the failure must be logged once, not twice.
            std::terminate();
        }
    });
    EXPECT_TRUE(WIFSIGNALED(status));
    auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 1u);
    std::regex form(R"(^\d{13} PANIC at .*panic_hook_test\.cpp:\d+: store invariant broken$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST(PanicHook, AppendsAndDescribesPayloads) {
    FreshDir dir("append");
    fs::path log = dir.path / "crash.log";
    // An int carries no text, so the line gets a placeholder. Plain throws and signals have no
    // known place either, hence <unknown> in all three lines.
    in_child(log, [] { throw 42; });          // not a text payload
    in_child(log, [] { throw std::runtime_error("plain"); });
    in_child(log, [] { std::raise(SIGSEGV); });
    auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" PANIC at <unknown>: <non-string panic payload>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" PANIC at <unknown>: plain"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" PANIC at <unknown>: fatal signal SIGSEGV"), std::string::npos) << lines[2];
}

TEST(PanicHook, CaughtFailuresAreRecordedToo) {
    FreshDir dir("caught");
    fs::path log = dir.path / "crash.log";
    int status = in_child(log, [] {
        try {
            throw std::runtime_error("decoder failed");
        } catch (...) {
            report_exception(std::current_exception());
        }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("PANIC at <unknown>: decoder failed"), std::string::npos);
}

TEST(PanicHook, LineFormat) {
    PanicInfo info{"src/a.cpp:12", "boom"};
    EXPECT_EQ(format_panic_line(1700000000123, info), "1700000000123 PANIC at src/a.cpp:12: boom\n");
    // A time before the epoch is written as 0, and empty fields get their placeholders.
    EXPECT_EQ(format_panic_line(-5, PanicInfo{}), "0 PANIC at <unknown>: <non-string panic payload>\n");
}

}  // namespace
}  // namespace common
