// The tick's window rules on a real X server with openbox: a stand-in game
// (this program run again as "aion2.exe"), a stand-in "flameshot" and an
// ordinary program take the front in turn; the assist panel and the meter
// hide and come back, with the log lines and "force-resize". The pet
// mini-map is switched on beside the game. Screenshots go to
// build/overlay-screenshots/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "gtk_pump.h"
#include "temp_support.h"
#include "web_view_probe.h"
#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "app/pet_map_commands.h"
#include "app/ui_tick_wiring.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_locks.h"
#include "overlay/overlay_window.h"
#include "overlay/pet_map.h"
#include "overlay/window_rules.h"
#include "platform/window_detector.h"
#include "shell/window_shell.h"
#include "store/data_storage.h"
#include "test_paths.h"

// Xlib's macros (Status among them) come after every other header.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#undef Status

#include "private_display.h"
#include "screen_input.h"
#undef Status
#undef None

extern char** environ;

namespace shell {
namespace {

using shell_test::pump_for;
using shell_test::pump_until;
using shell_test::temp_path;

constexpr const char* kFakeWindowVariable = "MOVRIX_WINDOW_RULES_FAKE";

// A stand-in program: one window of the given place and colour, kept until
// the process is ended.
[[noreturn]] void fake_window_main(const std::string& kind) {
    if (kind == "tool") display_test::run_stand_in_game(380, 300, 320, 200, 0x803030, "Flameshot");
    if (kind == "other") display_test::run_stand_in_game(700, 560, 420, 300, 0x306030, "Editor");
    display_test::run_stand_in_game(100, 80, 900, 640, 0x203040);
}

const bool fake_window_mode = [] {
    if (const char* kind = std::getenv(kFakeWindowVariable)) fake_window_main(kind);
    return false;
}();

class WindowRulesDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;
    static inline pid_t game_ = 0;
    static inline pid_t tool_ = 0;
    static inline pid_t other_ = 0;
    static inline Display* input_ = nullptr;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        // The X server ends with the program, never before it: the desktop
        // view's thread keeps its connection to the end, and one that breaks
        // while the thread reads ends the program with an error.
        display_test::use_private_xdg_folders(shell_test::temp_root(), "rules-display");
        ASSERT_TRUE(init_gtk());
        input_ = XOpenDisplay(nullptr);
        ASSERT_NE(input_, nullptr);
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        other_ = display_test::spawn_self_as("/usr/bin/editor-stand-in", kFakeWindowVariable, "other");
        tool_ = display_test::spawn_self_as("/usr/bin/flameshot", kFakeWindowVariable, "tool");
        game_ = display_test::spawn_self_as("C:\\Games\\aion2.exe", kFakeWindowVariable, "game");
        ASSERT_TRUE(game_ > 0 && tool_ > 0 && other_ > 0);
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }

    static void TearDownTestSuite() {
        for (pid_t pid : {game_, tool_, other_}) display_test::stop_process(pid);
        if (input_) XCloseDisplay(input_);
        display_test::stop_process(wm_);
    }

    void SetUp() override {
        overlay::reset_overlay_locks_for_tests();
        overlay::reset_pet_map_for_tests();
        overlay::meter_show_request().store(false);
        std::filesystem::remove_all(temp_path("rules-display-data"));
        shell_ = std::make_unique<GtkShell>(temp_path("rules-display-data"));
        state_ = std::make_shared<app::AppState>();
        state_->settings = std::make_shared<config::Settings>(temp_path("rules-display-data") / "settings.json");
        state_->store = store::new_data_storage();
        state_->calculator.value =
            analysis::new_dps_calculator(state_->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        shell_->manage<app::AppState>(state_);
        shell_->manage<config::Settings>(state_->settings);
        desktop_ = overlay::new_x_rules_desktop();
        ASSERT_TRUE(pump_until([&] { return client_of(game_) && client_of(tool_) && client_of(other_); }))
            << "the stand-in windows did not map";
    }
    void TearDown() override {
        shell_.reset();
        pump_for(50);
    }

    // The top-level client window of a process, from the window manager's list.
    Window client_of(pid_t pid) {
        const Atom list = XInternAtom(input_, "_NET_CLIENT_LIST", False);
        const Atom wm_pid = XInternAtom(input_, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        Window found = 0;
        if (XGetWindowProperty(input_, DefaultRootWindow(input_), list, 0, 1024, False, XA_WINDOW, &type, &format,
                               &count, &rest, &data) == Success && data) {
            auto* windows = reinterpret_cast<Window*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) {
                unsigned char* value = nullptr;
                unsigned long n = 0;
                if (XGetWindowProperty(input_, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &rest,
                                       &value) == Success && value) {
                    if (n == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(value)) == pid) found = windows[i];
                    XFree(value);
                }
            }
            XFree(data);
        }
        return found;
    }

    // Asks the window manager to activate the process's window, as a pager does.
    void bring_to_front(pid_t pid) {
        const Window window = client_of(pid);
        ASSERT_NE(window, 0u);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(input_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(input_, DefaultRootWindow(input_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(input_);
        ASSERT_TRUE(pump_until([&] { return desktop_->foreground() == window; }));
    }

    // One tick of the rules, as the tick loop runs them; then the event loop
    // carries out what they posted.
    void tick() {
        auto hooks = app::window_rule_hooks(*shell_, *state_, *desktop_);
        auto emit = hooks.emit;
        hooks.emit = [this, emit](std::string_view event, std::string_view payload) {
            events_.emplace_back(event);
            emit(event, payload);
        };
        overlay::apply_overlay_window_rules(hooks, rules_, ++tick_);
        pump_for(60);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }

    bool visible(const char* label) {
        auto state = shell_->window_state(label);
        return state && state->visible;
    }

    void screenshot(const std::string& name) {
        pump_for(400);
        shell_test::save_screenshot(name);
    }

    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<overlay::RulesDesktop> desktop_;
    overlay::OverlayRuleState rules_;
    uint64_t tick_ = 20;  // past the start-up grace
    std::vector<std::string> events_;
};

TEST_F(WindowRulesDisplay, CaptureToolAndOtherProgramsHideThePanelAndTheMeter) {
    auto& settings = *state_->settings;
    ASSERT_TRUE(settings.set_setting("vavUzuve.followGameWindow", "true"));
    ASSERT_TRUE(settings.set_setting("assist.enabled", "true"));
    ASSERT_TRUE(shell_->open_window({.label = "main", .page = "index.html", .title = "movrix DPS", .width = 300,
                                     .height = 220, .decorated = false, .keep_above = true, .focus_on_map = false}));
    ASSERT_TRUE(overlay::ensure_assist_window(app::assist_hooks(*shell_), 0));  // "cooldown", hidden
    ASSERT_TRUE(pump_until([&] { return visible("main"); }));
    (void)shell_->move_window("main", {1000, 60});
    // Its page reports an empty panel (sized down from 320 x 72), which
    // stays hidden; then it has something to show.
    ASSERT_TRUE(pump_until([&] {
        WebKitWebView* view = shell_->web_view("combatAssistCd");
        return view && shell_test::page_value(view, "return document.querySelector('.assist-panel.empty') !== null;") ==
                           "true";
    }));
    pump_for(300);  // its report arrives
    {
        std::lock_guard lock(state_->assist_content_panels.mutex);
        state_->assist_content_panels.value.insert("cooldown");
    }
    logging::LogCapture log;

    bring_to_front(game_);
    ticks(2);
    ASSERT_TRUE(pump_until([&] { return visible("combatAssistCd"); }));
    EXPECT_TRUE(visible("main"));
    EXPECT_EQ(log.matching("[ASSIST_WINDOW] panel=cooldown action=show game_fg=true").size(), 1u);
    pump_for(1500);  // the pages draw
    screenshot("window-rules-game-in-front");

    bring_to_front(tool_);
    ticks(4);
    EXPECT_EQ(log.matching("[CAPTURE_TOOL] Known(\"flameshot\") in front — window management paused").size(), 1u);
    EXPECT_TRUE(pump_until([&] { return !visible("combatAssistCd"); }));
    EXPECT_TRUE(visible("main")) << "paused: the meter is left alone";
    EXPECT_EQ(log.matching("action=hide").size(), 1u);
    screenshot("window-rules-capture-tool");

    bring_to_front(other_);
    ticks(1);
    EXPECT_EQ(log.matching("[CAPTURE_TOOL] gone — window management resumed").size(), 1u);
    EXPECT_TRUE(visible("main"));
    ticks(2);  // the third qualifying tick
    EXPECT_TRUE(pump_until([&] { return !visible("main"); }));
    EXPECT_TRUE(rules_.meter_auto_hidden);
    screenshot("window-rules-other-program");

    bring_to_front(game_);
    // The desktop view may take the activation in a later batch of events
    // than the one the wait above saw: the next ticks catch up, as live.
    const auto back = [&] { return visible("main") && visible("combatAssistCd"); };
    for (int i = 0; i < 6 && !back(); ++i) {
        tick();
        pump_until(back, 1000);
    }
    EXPECT_TRUE(back());
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "force-resize"), 1);
    EXPECT_EQ(log.matching("action=show").size(), 2u);
    screenshot("window-rules-game-back");
}

TEST_F(WindowRulesDisplay, ThePetMiniMapSitsBesideTheGame) {
    bring_to_front(game_);
    auto hooks = app::pet_map_hooks(*shell_);
    ASSERT_TRUE(overlay::set_pet_map_overlay_enabled(hooks, true));
    ASSERT_TRUE(shell_->has_window(overlay::kPetMapLabel));
    EXPECT_FALSE(visible("petMapOverlay"));  // until its page reports ready
    overlay::PetMapTaskState task;
    ASSERT_TRUE(pump_until([&] {
        overlay::pet_map_pass(hooks, task);
        pump_for(100);
        return visible("petMapOverlay");
    }));
    EXPECT_TRUE(overlay::pet_map_page_ready().load());
    auto game = platform::find_game_window_rect();
    ASSERT_TRUE(game);
    ASSERT_TRUE(pump_until([&] {
        auto state = shell_->window_state("petMapOverlay");
        return state && state->outer_position.x == game->x + static_cast<int32_t>(game->width) - 320 &&
               state->outer_position.y == game->y + 60;
    }));
    // The own character at a place: the next pass sends it.
    {
        std::unique_lock lock(state_->store->mutex);
        auto& s = state_->store->data;
        s.own_identity = store::CharIdentity{"Arin", 77, 3, 2012};
        s.current_map = 600010;
        s.own_position = store::OwnPosition{true, 1234.5f, -567.25f, 30.0f, 1, store::PositionSource::Exact};
    }
    overlay::pet_map_pass(hooks, task);
    pump_for(1500);
    screenshot("pet-map-beside-game");

    // Another program in front: hidden within a pass.
    bring_to_front(other_);
    overlay::pet_map_pass(hooks, task);
    EXPECT_TRUE(pump_until([&] { return !visible("petMapOverlay"); }));
}

}  // namespace
}  // namespace shell
