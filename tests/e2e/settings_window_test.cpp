// The built program on an X server and window manager of this test's own,
// beside a stand-in game window: the dock's settings button opens the
// settings window, the keyboard changes the language and the region there,
// both are saved, and after a restart the window shows them again.
// Screenshots: build/e2e-settings-changed.png, build/e2e-settings-restarted.png.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_display.h"
#include "e2e/e2e_support.h"
#include "e2e/screen_capture.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace e2e;

constexpr const char* kFakeGameVariable = "MOVRIX_SETTINGS_E2E_FAKE_GAME";

// The stand-in game: this program again, named like the game's executable.
const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) display_test::run_stand_in_game(200, 120, 800, 600, 0x203040);
    return false;
}();

struct Placed {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The viewable window whose title (UTF-8, else the plain one) ends with `suffix`, with its inner
// area in root coordinates.
std::optional<Placed> find_window(Display* display, const std::string& suffix) {
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::optional<Placed> found;
    auto visit = [&](auto&& self, Window window, int depth) -> void {
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        std::optional<std::string> title;
        if (XGetWindowProperty(display, window, name_atom, 0, 256, False, utf8, &type, &format, &items, &remaining,
                               &data) == Success && data) {
            title = std::string(reinterpret_cast<char*>(data), items);
            XFree(data);
        } else if (char* name = nullptr; XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
        if (title) {
            XWindowAttributes a{};
            if (title->ends_with(suffix) && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) {
                Window child;
                Placed p{window, 0, 0, a.width, a.height};
                XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &p.x, &p.y, &child);
                found = p;
            }
        }
        if (depth == 0 || found) return;
        Window root_return, parent_return, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(display, window, &root_return, &parent_return, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) self(self, children[i], depth - 1);
            if (children) XFree(children);
        }
    };
    visit(visit, DefaultRootWindow(display), 3);
    return found;
}

class SettingsWindow : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0, wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        wm_ = display_test::spawn_quiet({"openbox", "--sm-disable"});
        ASSERT_GT(wm_, 0) << "needs openbox";
    }
    static void TearDownTestSuite() {
        display_test::stop_process(wm_);
        display_test::stop_process(xvfb_);
    }

    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        ASSERT_TRUE(display_test::wait_for_window_manager(display_));
        folder_ = fs::path(::testing::TempDir()) / ("e2e-settings-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        for (const char* sub : {"appdata/movrix-dps-meter", "run"}) fs::create_directories(folder_ / sub);
        for (const char* sub : {"appdata", "appdata/movrix-dps-meter", "run"}) ::chmod((folder_ / sub).c_str(), 0700);
        game_ = spawn({"C:\\Games\\aion2.exe"}, {{kFakeGameVariable, "1"}}, folder_ / "game.log", "/proc/self/exe");
        ASSERT_GT(game_, 0);
        ASSERT_TRUE(wait_until([&] { return find_window(display_, "AION2").has_value(); }, 10'000));
    }
    void TearDown() override {
        if (program_ > 0) wait_exit((::kill(program_, SIGKILL), program_), 10'000);
        if (game_ > 0) wait_exit((::kill(game_, SIGKILL), game_), 10'000);
        if (display_) XCloseDisplay(display_);
        if (!HasFailure()) fs::remove_all(folder_);
    }

    fs::path settings_file() const { return folder_ / "appdata/movrix-dps-meter/settings.json"; }

    void start() {
        const fs::path log = folder_ / "program.log";
        program_ = spawn({kProgram},
                         {{"APPDATA", (folder_ / "appdata").string()},
                          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                          {"GDK_BACKEND", "x11"},
                          {"SPDLOG_LEVEL", "info"}},
                         log);
        ASSERT_GT(program_, 0);
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("[SETUP] start-up complete") != std::string::npos; },
                               120'000))
            << read_file(log);
    }

    void stop() {
        ASSERT_EQ(::kill(program_, SIGTERM), 0);
        EXPECT_EQ(wait_exit(program_, 30'000), 0) << read_file(folder_ / "program.log");
        program_ = -1;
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

    void key(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    // Opens the settings window with the dock's second button (the first
    // shows and hides the meter); answers where it is.
    Placed open_settings() {
        std::optional<Placed> dock;
        EXPECT_TRUE(wait_until([&] { return (dock = find_window(display_, "Overlay panel")).has_value(); }, 60'000))
            << read_file(folder_ / "program.log");
        if (!dock) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::optional<Placed> found;
        for (int attempt = 0; attempt < 3 && !found; ++attempt) {
            click(dock->x + dock->width / 2, dock->y + 2 + 33 + 16);
            wait_until([&] { return (found = find_window(display_, "Settings")).has_value(); }, 20'000);
        }
        EXPECT_TRUE(found) << read_file(folder_ / "program.log");
        return found.value_or(Placed{});
    }

    // The language and region controls, once the view has drawn them and
    // they hold still.
    std::vector<uint8_t> general_controls(const Placed& window) {
        std::vector<uint8_t> last, now;
        wait_until([&] {
            last = std::move(now);
            now = pixels(display_, window.x + kControlsX, window.y + kControlsY, kControlsWidth, kControlsHeight);
            bool drawn = false;
            for (size_t i = 3; i < now.size() && !drawn; i += 3) drawn = now[i] != now[0];
            return drawn && now == last;
        }, 60'000);
        return now;
    }

    // Once the whole window has held still for a moment (its commands answered).
    void save_screenshot(const Placed& window, const std::string& name) {
        std::vector<uint8_t> rgb, last;
        wait_until([&] {
            last = std::move(rgb);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            rgb = pixels(display_, window.x, window.y, window.width, window.height);
            return rgb == last;
        }, 20'000);
        EXPECT_TRUE(write_png(fs::path(test_paths::build_dir()) / (name + ".png"), rgb, window.width, window.height));
    }

    // Where the settings page draws the language and region selects.
    static constexpr int kControlsX = 280, kControlsY = 50, kControlsWidth = 170, kControlsHeight = 46;
    static constexpr int kLanguageLabelX = 20, kLanguageLabelY = 61;

    Display* display_ = nullptr;
    fs::path folder_;
    pid_t game_ = -1, program_ = -1;
};

TEST_F(SettingsWindow, TheLanguageAndRegionChangedThereAreSavedAndShownAfterARestart) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_NO_FATAL_FAILURE(start());
    Placed window = open_settings();
    ASSERT_NE(window.window, 0u);
    const auto before = general_controls(window);

    // From the "Language" label, Tab reaches the language select, then the
    // region's; a typed letter picks the first entry it starts.
    click(window.x + kLanguageLabelX, window.y + kLanguageLabelY);
    key(XK_Tab);
    key(XK_d);  // Deutsch
    key(XK_Tab);
    key(XK_e);  // Europe
    click(window.x + kLanguageLabelX, window.y + kLanguageLabelY);
    nlohmann::json saved;
    ASSERT_TRUE(wait_until([&] {
        saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
        return saved.is_object() && saved.value("vavUzuve.language", "") == "de" && saved.value("vavUzuve.region", "") == "EU";
    }, 10'000)) << read_file(settings_file()) << read_file(folder_ / "program.log");
    EXPECT_NE(read_file(folder_ / "program.log").find("Language change requested: de"), std::string::npos);
    const auto changed = general_controls(window);
    EXPECT_NE(changed, before);
    save_screenshot(window, "e2e-settings-changed");
    ASSERT_NO_FATAL_FAILURE(stop());

    // A restarted program reads them back: the settings window draws the
    // two controls as they were left.
    ASSERT_NO_FATAL_FAILURE(start());
    window = open_settings();
    ASSERT_NE(window.window, 0u);
    EXPECT_EQ(general_controls(window), changed);
    save_screenshot(window, "e2e-settings-restarted");
    saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
    EXPECT_EQ(saved.value("vavUzuve.language", ""), "de");
    EXPECT_EQ(saved.value("vavUzuve.region", ""), "EU");
    ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
