#pragma once
// An X server and window manager of a display test's own: the helpers to
// start, probe and stop them.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "display_deadline.h"

extern char** environ;

namespace display_test {

// Starts a program found on PATH with its output discarded (it would hold the
// test's pipes open after the test ends); 0 when it cannot start.
inline pid_t spawn_quiet(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Xvfb on the first free display with `arguments` after "-displayfd"; sets
// DISPLAY to it. 0 when the server did not start. Call it from the main
// thread: the server is also ended once that thread is gone, however the
// program ends, so a program may leave it to end with it instead of
// stopping it while other threads of the program still talk to it.
inline pid_t start_xvfb(std::vector<std::string> arguments) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    arguments.insert(arguments.begin(), {"Xvfb", "-displayfd", std::to_string(fds[1])});
    std::vector<char*> args;
    for (auto& arg : arguments) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The read end stays open in the server as well: it writes the
        // number and its newline apart, and a write after this program
        // closed its end would end the server.
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) pid = 0;
    ::close(fds[1]);
    char number[16] = {};
    const ssize_t got = pid > 0 ? ::read(fds[0], number, sizeof number - 1) : 0;
    ::close(fds[0]);
    if (got <= 0) {
        stop_process(pid);
        return 0;
    }
    ::setenv("DISPLAY", (":" + std::to_string(std::strtoul(number, nullptr, 10))).c_str(), 1);
    return pid;
}

// Whether a window manager has named itself on the root.
inline bool window_manager_up(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                       &rest, &data);
    const bool up = data != nullptr && count == 1;
    if (data) XFree(data);
    return up;
}

// Waits for the window manager, up to the loaded machine's deadline.
inline bool wait_for_window_manager(Display* display) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedDeadlineMs);
    while (!window_manager_up(display)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Maps `window` and waits until it is viewable, up to the loaded machine's
// deadline. A window manager still starting may lose the map request: it is
// made again every half second while the window stays unmapped.
inline bool map_and_wait(Display* display, Window window) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedDeadlineMs);
    for (int look = 0;; ++look) {
        XWindowAttributes seen{};
        const bool known = XGetWindowAttributes(display, window, &seen) != 0;
        if (known && seen.map_state == IsViewable) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (look % 50 == 0 && (!known || seen.map_state == IsUnmapped)) XMapRaised(display, window);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts openbox on the current display and waits until it manages windows:
// a window made before it runs may never be laid out by it, and a loaded
// machine can take more than a second to start it. 0 when it does not start.
inline pid_t start_window_manager() {
    const pid_t wm = spawn_quiet({"openbox", "--sm-disable"});
    if (wm <= 0) return 0;
    Display* probe = XOpenDisplay(nullptr);
    const bool up = probe && wait_for_window_manager(probe);
    if (probe) XCloseDisplay(probe);
    if (up) return wm;
    stop_process(wm);
    return 0;
}

// An X server (1280x1024) and window manager of a test suite's own:
// `start` in SetUpTestSuite (it fails the suite when either cannot start),
// `stop` in TearDownTestSuite. A suite that opened GTK in this program calls
// `stop_window_manager` instead: GDK's connection stays open to the end, and
// a server gone under it ends the program with status 1 after the tests.
struct OwnDisplay {
    pid_t xvfb = 0;
    pid_t wm = 0;

    void start() {
        xvfb = start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb, 0) << "needs Xvfb";
        wm = start_window_manager();
        ASSERT_GT(wm, 0) << "needs openbox";
    }
    void stop() {
        stop_process(wm);
        stop_process(xvfb);
        wm = xvfb = 0;
    }
    void stop_window_manager() {
        stop_process(wm);
        wm = 0;
    }
};

// Starts this test program again as `argv0` with `variable=value` added to
// its environment (a stand-in window's mode), its output discarded; 0 when
// it cannot start.
inline pid_t spawn_self_as(const std::string& argv0, const std::string& variable, const std::string& value) {
    std::string name = argv0;
    std::string marker = variable + "=" + value;
    char* args[] = {name.data(), nullptr};
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
    env.push_back(marker.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

// Empty XDG data, cache and config folders of the test's own below `root`
// ("<prefix>-xdg-data", …), so WebKit and GTK keep nothing between runs.
inline void use_private_xdg_folders(const std::filesystem::path& root, const std::string& prefix) {
    for (const auto& [variable, name] : {std::pair{"XDG_DATA_HOME", "-xdg-data"}, std::pair{"XDG_CACHE_HOME", "-xdg-cache"},
                                         std::pair{"XDG_CONFIG_HOME", "-xdg-config"}}) {
        const auto folder = root / (prefix + name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv(variable, folder.c_str(), 1);
    }
}

// A stand-in program's window (the game's by default), run in a child
// process of the test: one window titled `title` at (x, y) carrying the
// process id, kept until the process is ended.
[[noreturn]] inline void run_stand_in_game(int x, int y, unsigned width, unsigned height, unsigned long color,
                                           const char* title = "AION2") {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) std::_Exit(2);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, color);
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(display, window, title);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(display, window, &hints);
    XMapWindow(display, window);
    XSync(display, False);
    for (int pass = 1;; ++pass) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        // A map request the window manager missed while it started is made again.
        XWindowAttributes attributes{};
        if (pass % 10 == 0 && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsUnmapped) {
            XMapWindow(display, window);
            XSync(display, False);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace display_test
