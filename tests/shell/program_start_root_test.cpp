// The built program as root on a display: the start-up steps in their
// order with capture running before its health task, a capture library
// that cannot be loaded, and a streaming-page port held by another socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_support.h"
#include "temp_support.h"
#include "test_paths.h"

// Starts the built program as root with its data, run folder and log in one private folder, then
// judges it from outside: by its log, its settings file and whether its process still lives.
// start() spawns it and returns once the log reports the end of start-up, so the tests can read
// the start-up lines without further waiting. pid_ ties the steps together: start() sets it,
// running() and stop() act on it. TearDown() stops the program before the folder goes.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell_test::kProgram;
using shell_test::read_file;
using shell_test::wait_until;

// Reads the file afresh on each call. A missing file gives no lines, and text after the last
// newline counts as a line too, so a line still being written can come back cut short.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts lines, not occurrences: a line that holds `part` twice counts once. `part` is plain text,
// so the brackets in "[SETUP]" need no escaping.
size_t count_lines(const fs::path& path, const std::string& part) {
    auto lines = read_lines(path);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
}

class ProgramStartAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp() here, but TearDown() still runs; stop() then returns at once
        // because pid_ is still -1.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (capture)";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
        folder_ = fs::path(::testing::TempDir()) / ("program-start-root-" + std::to_string(::getpid()));
        shell_test::adopt_orphans();
        // The folder's name holds only the process id, so tests run in one process use the same
        // path and each must begin by emptying it.
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "run");
        // Made before the program runs so that a test can put a settings.json there for it to
        // find.
        fs::create_directories(data_folder());
        ::chmod((folder_ / "run").c_str(), 0700);
    }
    void TearDown() override {
        stop();
        shell_test::end_web_engine_processes();
        fs::remove_all(folder_);
    }

    fs::path data_folder() const { return folder_ / "appdata" / "movrix-dps-meter"; }
    fs::path log() const { return folder_ / "program.log"; }

    // Starts the program with its console log in log(); `extra` adds
    // environment variables. Xvfb refuses a connection now and then while
    // other tests connect: such a start is tried again.
    bool start(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            pid_ = spawn(extra);
            if (pid_ <= 0) return false;
            int status = 0;
            bool ended = false;
            bool started = wait_until([&] {
                // WNOHANG makes this a poll that also reaps the child once it has ended; from then
                // on the number no longer belongs to it, hence the reset to -1 below.
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || count_lines(log(), "[SETUP] start-up complete") == 1;
            });
            // `started` is also true when the program ended early, so both flags are needed to
            // tell the two apart.
            if (started && !ended) return true;
            // Timed out with the program still alive: pid_ keeps its value so that TearDown() can
            // stop it.
            if (!ended) return false;
            pid_ = -1;
            // Only a refused display connection is worth another attempt. The log is truncated at
            // each spawn, so this text can only come from the attempt that just ended.
            if (read_file(log()).find("cannot open the X11 display") == std::string::npos) return false;
        }
        return false;
    }

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        // The guard matters: kill() with -1 would signal every process the caller may signal,
        // which for root is nearly the whole system.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Gives the program ten seconds to end after SIGTERM; after that it is killed and reaped
        // with a blocking wait, so no child is left behind.
        if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    fs::path folder_;
    pid_t pid_ = -1;

private:
    pid_t spawn(const std::vector<std::string>& extra) {
        std::vector<std::string> set = {"APPDATA=" + (folder_ / "appdata").string(),
                                        "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "SPDLOG_LEVEL=info",
                                        "NO_COLOR=1"};
        set.insert(set.end(), extra.begin(), extra.end());
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            bool replaced = false;
            // Compares up to and including the equals sign: "NO_COLOR=1" gives the prefix
            // "NO_COLOR=", which drops an inherited NO_COLOR but keeps a longer name such as
            // NO_COLORS.
            for (const auto& s : set) replaced |= text.starts_with(s.substr(0, s.find('=') + 1));
            if (!replaced) entries.push_back(text);
        }
        entries.insert(entries.end(), set.begin(), set.end());
        // These pointers lead into the strings of `entries`, which must not change or go away
        // before posix_spawn has run.
        std::vector<char*> env;
        for (auto& entry : entries) env.push_back(entry.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the order added: the log is opened as descriptor 2, then 1 becomes
        // its duplicate. Both share one file offset, so neither stream overwrites the other.
        posix_spawn_file_actions_addopen(&actions, 2, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
        pid_t pid = -1;
        // posix_spawn returns its error number instead of setting errno, and the pid counts only
        // when that number is 0.
        int error = posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << std::strerror(error);
        return error == 0 ? pid : -1;
    }
};

TEST_F(ProgramStartAsRoot, LogsTheStepsInOrderWithCaptureThreadsBeforeTheHealthTask) {
    ASSERT_TRUE(start()) << read_file(log());
    const auto lines = read_lines(log());
    // Each entry is a part of a line. Other lines may stand between them, but the order must hold.
    const std::vector<std::string> steps = {
        "[SETUP] streaming page off",
        "[SETUP] tray built",
        "[SETUP] restore listener started",
        "[SETUP] pet-map overlay task started",
        "[SETUP] performance profile applied",
        "[SETUP] performance profile loop started",
        "[SETUP] overlay restore task started",
        "[SETUP] tool dock task started",
        "[SETUP] merchant window thread started",
        "[SETUP] panel tracker thread started",
        "[SETUP] clock synchronisation task started",
        "[SETUP] boss-name refresher started",
        "[SETUP] main window placed",
        "[SETUP] capture library present",
        "[SETUP] capture started: ",
        "[SETUP] capture health task started (library present: true)",
        "[SETUP] merchant runtime thread started",
        "[SETUP] capture dispatcher started",
        "[SETUP] hotkeys published",
        "[SETUP] upload retry task started",
        "[SETUP] shared boss schedules task started",
        "[SETUP] tick loop started",
        "[SETUP] fight save task started",
        "[SETUP] start-up complete",
    };
    // Index of the first line still to be searched. A step found at index 7 moves it to 8, so a
    // step logged too early is not found and no line serves two steps.
    size_t at = 0;
    std::string capture_line;
    for (const auto& step : steps) {
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                                  [&](const std::string& line) { return line.find(step) != std::string::npos; });
        ASSERT_NE(found, lines.end()) << "missing, or out of order: " << step << "\n" << read_file(log());
        if (step == "[SETUP] capture started: ") capture_line = *found;
        at = static_cast<size_t>(found - lines.begin()) + 1;
    }
    std::smatch threads;
    // The matches point into capture_line, which must therefore outlive them. "capture started: 2
    // capture threads" would give "2" as threads[1].
    ASSERT_TRUE(std::regex_search(capture_line, threads, std::regex(R"(capture started: (\d+) capture threads)")))
        << capture_line;
    EXPECT_GE(std::stoi(threads[1]), 1) << capture_line;
    EXPECT_NE(capture_line.find("segment channel of 4096"), std::string::npos) << capture_line;
    // A capture thread opened its device (as root it may).
    EXPECT_TRUE(wait_until([&] { return count_lines(log(), "Capture active on ") >= 1; }, 10000)) << read_file(log());
    EXPECT_EQ(count_lines(log(), "Npcap is not installed"), 0u);
    EXPECT_TRUE(running());
}

TEST_F(ProgramStartAsRoot, AnUnloadableCaptureLibraryIsReportedOnceAndTheProgramRuns) {
    // Files under the library's names that the loader finds first and
    // cannot load.
    const fs::path libs = folder_ / "lib";
    fs::create_directories(libs);
    // An empty file has no ELF header, so the loader cannot take it for a library; LD_LIBRARY_PATH
    // puts its folder ahead of the system's.
    std::ofstream(libs / "libpcap.so.0.8") << "";
    std::ofstream(libs / "libpcap.so.1") << "";
    ASSERT_TRUE(start({"LD_LIBRARY_PATH=" + libs.string()})) << read_file(log());

    EXPECT_EQ(count_lines(log(), "Npcap is not installed — packet capture disabled"), 1u)
        << read_file(log());
    EXPECT_EQ(count_lines(log(), "[SETUP] capture library missing"), 1u);
    EXPECT_EQ(count_lines(log(), "[SETUP] capture health task started (library present: false)"), 1u);
    // Past the notice's delay the program still runs, and said it once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(running()) << read_file(log());
    EXPECT_EQ(count_lines(log(), "Npcap is not installed"), 1u);
    EXPECT_EQ(count_lines(log(), "Capture active on "), 0u);
}

TEST_F(ProgramStartAsRoot, AHeldStreamingPagePortSwitchesTheSettingOff) {
    // Written before the start, since the setting is wanted during start-up. The value is the
    // string "true", not a JSON boolean, and the check at the end expects a string as well.
    std::ofstream(data_folder() / "settings.json") << R"({"vavUzuve.obsEnabled": "true"})";
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(18747);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Held by someone else already serves as well.
    if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(holder, 1);

    // Kept in a variable so that the socket is closed before the assertion, which leaves the test
    // when it fails.
    const bool started = start();
    ::close(holder);
    ASSERT_TRUE(started) << read_file(log());
    EXPECT_EQ(count_lines(log(), "[OBS_SOURCE] startup: OBS port 18747: "), 1u)
        << read_file(log());
    // The shorter text also matches the line counted above, so a count of 1 shows that no other
    // line carries this tag.
    EXPECT_EQ(count_lines(log(), "[OBS_SOURCE]"), 1u);
    const std::string settings = read_file(data_folder() / "settings.json");
    // Allows spaces around the colon, so the check does not depend on how the program lays out its
    // JSON.
    EXPECT_TRUE(std::regex_search(settings, std::regex(R"re("vavUzuve\.obsEnabled"\s*:\s*"false")re"))) << settings;
    EXPECT_TRUE(running());
}

}  // namespace
