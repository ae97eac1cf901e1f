// The built program as a user starts it: a first start shows its window, a
// second start wakes the first and ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_support.h"
#include "temp_support.h"
#include "test_paths.h"

#include "private_display.h"
#undef Status
#undef None
#include "shell/single_instance.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell_test::kProgram;
using shell_test::read_file;
using shell_test::wait_until;

// Starts the program with `overrides` on top of this environment (a value
// of null removes the variable) and its stderr in `log`.
pid_t start_program(const std::vector<std::pair<std::string, const char*>>& overrides, const fs::path& log) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) replaced |= text.starts_with(name + "=");
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : overrides) {
        if (value) entries.push_back(name + "=" + value);
    }
    std::vector<char*> env;
    for (auto& entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The console log goes to standard output: both streams land in the file.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return pid;
}

// The exit code, or -1 when the process did not end in time (it is killed).
int wait_exit(pid_t pid, int max_ms = 30000) {
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, max_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Viewable top-level windows of process `pid` titled `title` (direct
// children of the root and their children, where window managers put client
// windows). Other tests may show windows on the same display.
int count_windows(const char* title, pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return -1;
    // Windows of other tests may vanish while they are looked at.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    auto window_pid = [&](Window window) -> long {
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        long found = -1;
        if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &remaining, &data) == Success &&
            data) {
            if (items == 1 && format == 32) found = *reinterpret_cast<long*>(data);
            XFree(data);
        }
        return found;
    };
    int count = 0;
    auto visit = [&](auto&& self, Window window, int depth) -> void {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, window, &name) && name) {
            if (std::string(name) == title && window_pid(window) == pid &&
                XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable) {
                ++count;
            }
            XFree(name);
        }
        if (depth == 0) return;
        Window root_return, parent_return, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(display, window, &root_return, &parent_return, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) self(self, children[i], depth - 1);
            if (children) XFree(children);
        }
    };
    visit(visit, DefaultRootWindow(display), 2);
    XCloseDisplay(display);
    return count;
}

class ProgramStart : public ::testing::Test {
protected:
    // An X server of the suite's own: a shared one, with other tests
    // connecting at once on a loaded machine, refuses connections for a while.
    static inline pid_t xvfb_ = 0;
    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
    }
    static void TearDownTestSuite() { display_test::stop_process(xvfb_); }

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display";
        folder_ = fs::path(::testing::TempDir()) / ("program-start-" + std::to_string(::getpid()));
        shell_test::adopt_orphans();
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
    }
    void TearDown() override {
        if (first_ > 0) {
            ::kill(first_, SIGTERM);
            wait_exit(first_);
        }
        shell_test::end_web_engine_processes();
        fs::remove_all(folder_);
    }

    pid_t start(const fs::path& log) {
        return start_program({{"XDG_RUNTIME_DIR", (folder_ / "run").c_str()}, {"SPDLOG_LEVEL", "info"}}, log);
    }

    // Starts the first instance and waits for its window. Xvfb refuses a
    // connection now and then while other clients connect: such a start is
    // tried again.
    bool start_first(const fs::path& log) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(display_test::kLoadedDeadlineMs);
        for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            first_ = start(log);
            int status = 0;
            bool ended = false;
            bool shown = wait_until([&] {
                ended = ::waitpid(first_, &status, WNOHANG) == first_;
                return ended || count_windows("movrix", first_) == 1;
            });
            if (shown && !ended) return true;
            if (!ended || read_file(log).find("cannot open the X11 display") == std::string::npos) return false;
            first_ = -1;
        }
        return false;
    }

    // Where the program keeps its restore socket: in the runtime folder
    // given, unless a long temporary folder leaves the socket no room there.
    fs::path restore_socket() const {
        const char* before = std::getenv("XDG_RUNTIME_DIR");
        const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        auto folder = shell::instance_folder();
        if (kept) {
            ::setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_TRUE(folder) << folder.error();
        return folder ? *folder / "movrix.DPS.instance.v1.restore" : fs::path();
    }

    fs::path folder_;
    pid_t first_ = -1;
};

TEST_F(ProgramStart, ASecondStartWakesTheFirstAndEndsAtOnce) {
    fs::path first_log = folder_ / "first.log";
    ASSERT_TRUE(start_first(first_log)) << read_file(first_log);
    ASSERT_TRUE(fs::exists(restore_socket())) << restore_socket();

    // Two second starts in quick succession.
    pid_t second = start(folder_ / "second.log");
    pid_t third = start(folder_ / "third.log");
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(wait_exit(third), 0);
    // They neither log nor open a window.
    EXPECT_EQ(read_file(folder_ / "second.log"), "");
    EXPECT_EQ(read_file(folder_ / "third.log"), "");

    ASSERT_TRUE(wait_until([&] {
        return read_file(first_log).find("app_recovery - [APP_RECOVERY] main window requested explicitly") !=
               std::string::npos;
    })) << read_file(first_log);
    EXPECT_EQ(count_windows("movrix", first_), 1);
    EXPECT_EQ(::waitpid(first_, nullptr, WNOHANG), 0) << "the first instance must keep running";
}

TEST_F(ProgramStart, WithoutADisplayItSaysSoAndFails) {
    fs::path log = folder_ / "no-display.log";
    pid_t pid = start_program({{"DISPLAY", nullptr}, {"XDG_RUNTIME_DIR", (folder_ / "run").c_str()}}, log);
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_NE(read_file(log).find("needs an X11 display"), std::string::npos) << read_file(log);
}

}  // namespace
