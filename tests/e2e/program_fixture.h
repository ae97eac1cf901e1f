#pragma once
// The built program on an X server and window manager of the test's own, on
// a fresh data folder, optionally beside a stand-in game window: what the
// end-to-end tests that look at the program's windows share.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/accessible_page.h"
#include "e2e/e2e_support.h"
#include "e2e/e2e_windows.h"
#include "private_display.h"
#include "test_paths.h"

namespace e2e {

class ProgramOnOwnDisplay : public ::testing::Test {
protected:
    static inline display_test::OwnDisplay own_display_;
    static inline PrivateSessionBus session_bus_;

    static void SetUpTestSuite() {
        own_display_.start();
        // Before the first question to the accessibility tree: its client
        // finds the bus once.
        EXPECT_TRUE(session_bus_.start()) << "no private session bus";
    }
    static void TearDownTestSuite() {
        own_display_.stop();
        session_bus_.stop();
    }

    // Connects to the display and makes the data folder `<name>-<pid>`
    // (the program's APPDATA and XDG_RUNTIME_DIR below it, private).
    void open_display_and_folder(const std::string& name) {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        ASSERT_TRUE(display_test::wait_for_window_manager(display_));
        folder_ = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        for (const char* sub : {"appdata/movrix-dps-meter", "run", "empty"}) fs::create_directories(folder_ / sub);
        for (const char* sub : {"appdata", "appdata/movrix-dps-meter", "run"}) ::chmod((folder_ / sub).c_str(), 0700);
    }

    // The stand-in game: this test program again, named like the game's
    // executable, run in its window mode by `variable` (see
    // display_test::run_stand_in_game).
    void start_stand_in_game(const char* variable) {
        game_ = spawn({"C:\\Games\\aion2.exe"}, {{variable, "1"}}, folder_ / "game.log", "/proc/self/exe");
        ASSERT_GT(game_, 0);
        ASSERT_TRUE(wait_until([&] { return find_window(display_, "AION2").has_value(); },
                               display_test::kLoadedDeadlineMs));
    }

    void TearDown() override {
        if (program_ > 0) wait_exit((::kill(program_, SIGKILL), program_), 10'000);
        if (game_ > 0) wait_exit((::kill(game_, SIGKILL), game_), 10'000);
        if (display_) XCloseDisplay(display_);
        fs::remove_all(folder_);
    }

    fs::path data_folder() const { return folder_ / "appdata/movrix-dps-meter"; }
    std::string log() const { return read_file(folder_ / "program.log"); }

    // Starts the program from an empty working folder, as a desktop's
    // launcher may, and waits until its start-up is complete; its reference
    // data is found all the same.
    void start() {
        program_ = spawn({kProgram},
                         {{"APPDATA", (folder_ / "appdata").string()},
                          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                          {"GDK_BACKEND", "x11"},
                          {"SPDLOG_LEVEL", "info"}},
                         folder_ / "program.log", {}, folder_ / "empty");
        ASSERT_GT(program_, 0);
        ASSERT_TRUE(wait_until([&] { return log().find("[SETUP] start-up complete") != std::string::npos; }, 120'000))
            << log();
        EXPECT_EQ(log().find("Failed to find data directory!"), std::string::npos);
    }

    // Ends it as the desktop would (SIGTERM); it must exit cleanly.
    void stop() {
        ASSERT_EQ(::kill(program_, SIGTERM), 0);
        EXPECT_EQ(wait_exit(program_, 30'000), 0) << log();
        program_ = -1;
    }

    // A key pressed with Ctrl held, as a player does: the program's own
    // grab on the root window takes it whichever window has the focus.
    void ctrl(KeySym symbol) {
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, control, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XTestFakeKeyEvent(display_, control, False, 0);
        XFlush(display_);
    }

    // Asks the window manager to move and size a window, as a pager or the
    // player's mouse would (_NET_MOVERESIZE_WINDOW, north-west gravity).
    void wm_move_resize(Window window, int x, int y, int width, int height) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1 | (0xF << 8) | (2 << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        event.xclient.data.l[3] = width;
        event.xclient.data.l[4] = height;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
    }

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XTestFakeButtonEvent(display_, 1, True, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(display_, 1, False, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // A window's pixels once its page has drawn (more than `min_colours`
    // colours) and they hold still between two looks 800 ms apart (its
    // commands answered, its size fitted); a blank or half-drawn frame that
    // holds still is waited past. Empty when that never came within the
    // loaded machine's deadline.
    struct Settled {
        Placed window;
        std::vector<uint8_t> rgb;
    };
    Settled settled_window(const std::string& title, size_t min_colours = kDrawnColours) {
        Settled now, last;
        const bool settled = wait_until([&] {
            last = std::move(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            now.window = find_window(display_, title).value_or(Placed{});
            now.rgb = pixels(display_, now.window.x, now.window.y, now.window.width, now.window.height);
            return !now.rgb.empty() && distinct_colours(now.rgb) > min_colours && now.rgb == last.rgb &&
                   now.window.width == last.window.width && now.window.height == last.window.height;
        }, display_test::kLoadedDeadlineMs);
        EXPECT_TRUE(settled) << "\"" << title << "\" never drew and held still (" << distinct_colours(now.rgb)
                             << " colours)\n" << log();
        return now;
    }

    // Clicks the control named `name` in the window titled `window` where
    // its page reports it, once it is laid out there; false when it never was.
    bool click_control(const std::string& window, const std::string& name, const std::string& role = {}) {
        std::optional<ScreenRect> at;
        if (!wait_until([&] { return (at = pages_.place(window, name, role)).has_value(); },
                        display_test::kLoadedDeadlineMs)) {
            return false;
        }
        click(at->centre_x(), at->centre_y());
        return true;
    }

    // Opens a tool window with its dock button (named by the tool's title)
    // once the dock has drawn its buttons, and answers where it is.
    Placed open_from_dock(const std::string& title) {
        if (settled_window("Overlay panel").window.window == 0) return {};
        std::optional<Placed> found;
        // A click the page missed is made once more; a window that comes
        // late is waited for rather than clicked shut again.
        for (int attempt = 0; attempt < 2 && !found; ++attempt) {
            EXPECT_TRUE(click_control("Overlay panel", title)) << pages_.outline("Overlay panel");
            wait_until([&] { return (found = find_window(display_, title)).has_value(); },
                       display_test::kLoadedDeadlineMs / 2);
        }
        EXPECT_TRUE(found) << title << "\n" << log();
        return found.value_or(Placed{});
    }

    // The window's settled pixels (see settled_window), saved as
    // build/<name>.png.
    std::vector<uint8_t> settled_screenshot(const std::string& title, const std::string& name) {
        Settled shot = settled_window(title);
        EXPECT_TRUE(write_png(fs::path(test_paths::build_dir()) / (name + ".png"), shot.rgb, shot.window.width,
                              shot.window.height));
        return std::move(shot.rgb);
    }

    // More colours than a blank page, its frame and a caret show.
    static constexpr size_t kDrawnColours = 16;

    Display* display_ = nullptr;
    AccessiblePages pages_;
    fs::path folder_;
    pid_t game_ = -1, program_ = -1;
};

}  // namespace e2e
