// Overlay windows on a real X server with a window manager: click-through,
// showing on top without activation, dragging the meter, sizes, closing.
// The test runs its own Xvfb and openbox (a shared display would let other
// tests' windows in the way) and clicks with XTEST. Screenshots go to
// build/overlay-screenshots/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_pump.h"
#include "web_view_probe.h"
#include "temp_support.h"
#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/hotkey_actions.h"
#include "app/overlay_commands.h"
#include "app/tool_widget.h"
#include "app/ui_tick_wiring.h"
#include "config/settings.h"
#include "store/data_storage.h"
#include "overlay/overlay_locks.h"
#include "overlay/overlay_window.h"
#include "platform/hotkeys.h"
#include "platform/locked_overlays.h"
#include "platform/x_desktop.h"
#include "shell/window_shell.h"
#include "test_paths.h"

// Xlib's macros (Status among them) come after every other header.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#undef Status

#include "private_display.h"
#include "screen_input.h"
#undef Status
#undef None

extern char** environ;

namespace shell {
namespace {

using shell_test::count_presses;
using shell_test::page_json;
using shell_test::pump_until;
using shell_test::pump_for;
using shell_test::temp_path;

// Its own X server and window manager for the whole suite.
class OverlayDisplay : public ::testing::Test {
protected:
    // Static, because one server and one window manager serve every test of the suite; zero means
    // not started yet.
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;
    static inline Display* input_ = nullptr;  // XTEST's connection

    // The order matters. XOpenDisplay(nullptr) connects to the display that the environment names,
    // so the private server has to be up first, and the window manager needs that server too. A
    // failed ASSERT leaves the rest undone.
    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten",
                       "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        display_test::use_private_xdg_folders(shell_test::temp_root(), "overlay-display");
        ASSERT_TRUE(init_gtk());
        // A second client connection, apart from the one GTK uses. Events faked on it pass through
        // the server and the window manager as those of a real mouse or keyboard do.
        input_ = XOpenDisplay(nullptr);
        ASSERT_NE(input_, nullptr);
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }

    static void TearDownTestSuite() {
        // Still null when the set-up stopped before the connection was made.
        if (input_) XCloseDisplay(input_);
        display_test::stop_process(wm_);
        // The X server ends with the program: the desktop view's thread
        // keeps its connection to the end.
    }

    // The data folder is emptied before the shell is built on it, so no setting stored by an
    // earlier test is read in this one.
    void SetUp() override {
        std::filesystem::remove_all(temp_path("overlay-display-data"));
        shell_ = std::make_unique<GtkShell>(temp_path("overlay-display-data"));
    }
    void TearDown() override {
        // A failed ASSERT can leave a test in the middle of a drag. The server outlives the test,
        // so a button left down would still be down for the next one.
        release_button();
        shell_.reset();
        pump_for(50);
    }

    // A shell window with the meter page, mapped and laid out.
    void open(WindowSpec spec) {
        const std::string label = spec.label;
        const bool hidden = spec.hidden;
        ASSERT_TRUE(shell_->open_window(spec));
        // A hidden window is never mapped here, so waiting for it would only run into the time
        // limit.
        if (!hidden) {
            ASSERT_TRUE(pump_until([&] {
                auto state = shell_->window_state(label);
                return state && state->visible && gtk_widget_get_mapped(GTK_WIDGET(shell_->window(label)));
            }));
            // Being mapped doesn't mean that the page is drawn or that the window manager has
            // settled the window's place; this gives both some time.
            pump_for(300);
        }
    }

    void move_pointer(int x, int y) {
        // Screen -1 means the screen the pointer is on, and x and y count from the root window's
        // corner, not from a window's. The flush is needed because Xlib buffers requests and
        // nothing else reads or writes on this connection.
        XTestFakeMotionEvent(input_, -1, x, y, 0);
        XFlush(input_);
    }
    void press_button() {
        XTestFakeButtonEvent(input_, 1, True, 0);
        XFlush(input_);
        // Remembered so that press and release stay in pairs: release_button() sends nothing
        // unless a press went before it.
        pressed_ = true;
    }
    void release_button() {
        if (!pressed_) return;
        XTestFakeButtonEvent(input_, 1, False, 0);
        XFlush(input_);
        pressed_ = false;
    }
    void click(int x, int y) {
        move_pointer(x, y);
        // The loop runs between the steps, so the window under the new position has seen the
        // pointer arrive before the button goes down.
        pump_for(50);
        press_button();
        pump_for(30);
        release_button();
        pump_for(150);
    }

    void key(KeySym sym, bool down) {
        // XTEST takes key codes, which depend on the keyboard map, so the symbol is looked up on
        // the same connection.
        XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, sym), down ? True : False, 0);
        XFlush(input_);
    }
    // Left click with Alt held around it.
    void alt_click(int x, int y) {
        move_pointer(x, y);
        pump_for(50);
        // Alt goes down before the button and comes up after it, so both button events carry the
        // Alt modifier.
        key(XK_Alt_L, true);
        pump_for(30);
        press_button();
        pump_for(30);
        release_button();
        pump_for(30);
        key(XK_Alt_L, false);
        pump_for(200);
    }
    // Alt-clicks at (x, y) until `done` holds; false when it never did. A
    // loaded machine may take longer than the listener's freeze allows to
    // decide a press (or to have its grab in place), and such a press is let
    // go to the window manager: it is made again.
    template <typename Predicate>
    bool alt_click_until(int x, int y, Predicate done) {
        // The condition gets its own wait after each click, so a slow success is seen before
        // another click is made. That matters because a second Alt-click would land on an overlay
        // already unlocked and be counted as a press.
        for (int attempt = 0; attempt < 5; ++attempt) {
            alt_click(x, y);
            if (pump_until(done, 1500)) return true;
        }
        return false;
    }
    // An application state with its own settings, as the program's.
    std::shared_ptr<app::AppState> manage_state() {
        auto state = std::make_shared<app::AppState>();
        // The file lies in the folder that SetUp() emptied, so each setting starts out absent. The
        // shell and the test share the state, which lets a test read what the program's code
        // stored.
        state->settings = std::make_shared<config::Settings>(temp_path("overlay-display-data") / "settings.json");
        shell_->manage<app::AppState>(state);
        return state;
    }

    void screenshot(const std::string& name) {
        shell_test::save_screenshot(name);
    }

    std::unique_ptr<GtkShell> shell_;
    // True between a faked press and its release.
    bool pressed_ = false;
};

TEST_F(OverlayDisplay, ClicksPassThroughAClickThroughOverlayAndReachItAgainAfter) {
    open({.label = "main", .page = "index.html", .title = "below", .width = 500, .height = 400});
    open({.label = "tool_pvp", .page = "index.html", .title = "overlay", .width = 300, .height = 220,
          .decorated = false, .keep_above = true, .skip_taskbar = true});
    // The overlay lies wholly over the lower window: about 200 to 500 across and 200 to 420 down,
    // within 100 to 600 and 100 to 500. A point 150 right and 100 down from its corner, near (350,
    // 300), is therefore inside both.
    ASSERT_TRUE(shell_->move_window("main", {100, 100}));
    ASSERT_TRUE(shell_->move_window("tool_pvp", {200, 200}));
    pump_for(400);
    // Both counters run on through the whole test, so the numbers expected below are totals and
    // not presses since the last click.
    int* below = count_presses(GTK_WIDGET(shell_->web_view("main")));
    int* over = count_presses(GTK_WIDGET(shell_->web_view("tool_pvp")));
    // The place is read back, as a window manager is free to put a window elsewhere than asked.
    auto state = shell_->window_state("tool_pvp");
    ASSERT_TRUE(state);
    const int x = state->outer_position.x + 150, y = state->outer_position.y + 100;

    click(x, y);
    EXPECT_EQ(*over, 1) << "the overlay takes clicks at first";
    ASSERT_TRUE(overlay::set_overlay_ignore_mouse(*shell_, "tool_pvp", true));
    pump_for(200);
    // Another connection sees the empty input shape.
    platform::XDesktop desktop;
    EXPECT_EQ(desktop.input_passes(state->native_id), true);
    // The counterpart: an ordinary window must give the opposite answer, or the check above would
    // prove nothing.
    EXPECT_EQ(desktop.input_passes(shell_->window_state("main")->native_id), false);
    click(x, y);
    // Still the one press from before; only the lower window's total went up.
    EXPECT_EQ(*over, 1);
    EXPECT_EQ(*below, 1) << "the click reached the window below";
    screenshot("click-through");

    ASSERT_TRUE(overlay::set_overlay_ignore_mouse(*shell_, "tool_pvp", false));
    pump_for(200);
    click(x, y);
    // The overlay's second press in all, while the lower window stays at one: the input shape was
    // given back in full.
    EXPECT_EQ(*over, 2);
    EXPECT_EQ(*below, 1);
}

TEST_F(OverlayDisplay, ShowsAHiddenOverlayOnTopWithoutChangingTheActiveWindow) {
    open({.label = "main", .page = "index.html", .title = "active", .width = 500, .height = 400});
    shell_->present_window("main");
    platform::XDesktop desktop;
    const uint64_t main_id = shell_->window_state("main")->native_id;
    // Activation is up to the window manager and comes later than the request. Without this wait
    // the later comparison could start from the wrong active window.
    ASSERT_TRUE(pump_until([&] { return desktop.active_window() == main_id; }));

    // The spec leaves out keep_above on purpose for this check: the above state seen later can
    // then come only from showing the overlay. With focus_on_map off, the window manager is asked
    // not to focus it when it appears.
    open({.label = "tool_cubes", .page = "index.html", .title = "overlay", .width = 260, .height = 200,
          .decorated = false, .skip_taskbar = true, .hidden = true, .focus_on_map = false});
    ASSERT_TRUE(shell_->move_window("tool_cubes", {150, 150}));
    EXPECT_FALSE(*shell_->window_visible("tool_cubes"));
    overlay::set_overlay_visible(*shell_, "tool_cubes", true);
    ASSERT_TRUE(pump_until([&] { return *shell_->window_visible("tool_cubes"); }));
    // A window manager may activate a new window shortly after mapping it, so an unwanted change
    // of the active window gets time to show.
    pump_for(500);
    const uint64_t cubes = shell_->window_state("tool_cubes")->native_id;
    EXPECT_TRUE(desktop.state_hints(cubes).above);
    EXPECT_EQ(desktop.active_window(), main_id);
    const auto stack = desktop.stacking_order();
    // The position in the stacking list, which runs from the bottom to the top: a larger index is
    // nearer to the viewer.
    const auto at = [&](uint64_t id) { return std::find(stack.begin(), stack.end(), id) - stack.begin(); };
    EXPECT_GT(at(cubes), at(main_id)) << "the overlay is above the active window";
    screenshot("shown-on-top");

    overlay::set_overlay_visible(*shell_, "tool_cubes", false);
    ASSERT_TRUE(pump_until([&] { return !*shell_->window_visible("tool_cubes"); }));
    pump_for(200);
    // Hiding also takes the above state off, so it doesn't stay on the window while it is out of
    // sight.
    EXPECT_FALSE(desktop.state_hints(cubes).above);
}

TEST_F(OverlayDisplay, DraggingTheBarMovesTheMeterAlsoFromAnotherPage) {
    open({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300, .decorated = false});
    open({.label = "tool_party", .page = "index.html", .title = "other", .width = 300, .height = 200});
    ASSERT_TRUE(shell_->move_window("main", {100, 100}));
    ASSERT_TRUE(shell_->move_window("tool_party", {700, 500}));
    pump_for(400);
    // Both starting places are kept: one to measure the drag, the other to show that the asking
    // window stayed put.
    const auto before = shell_->window_state("main")->outer_position;
    const auto party_before = shell_->window_state("tool_party")->outer_position;

    // The button must be down over the meter before the command is given, since a window move
    // follows a button that is already held.
    move_pointer(before.x + 60, before.y + 10);
    pump_for(50);
    press_button();
    pump_for(50);
    // The page of another window asks: window "main" moves all the same.
    app::CommandArgs none;
    // The call carries the label of the other window as its caller, which is what a page in that
    // window would send.
    const app::CommandCall call{*shell_, "start_drag", "tool_party", none};
    ASSERT_EQ(*app::start_drag_command(call), "null");
    // Lets the window manager take over the pointer before it moves; motion made earlier would not
    // count towards the drag.
    pump_for(100);
    // Ten steps of 15 and 8 pixels make 150 across and 80 down. Small steps with pauses look like
    // a hand moving and give the window manager motion to follow.
    for (int step = 1; step <= 10; ++step) {
        move_pointer(before.x + 60 + step * 15, before.y + 10 + step * 8);
        pump_for(20);
    }
    release_button();
    ASSERT_TRUE(pump_until([&] { return !(shell_->window_state("main")->outer_position == before); }));
    pump_for(200);
    const auto after = shell_->window_state("main")->outer_position;
    // A few pixels of slack, as the move may take hold a step late or be snapped slightly by the
    // window manager.
    EXPECT_NEAR(after.x - before.x, 150, 4);
    EXPECT_NEAR(after.y - before.y, 80, 4);
    EXPECT_EQ(shell_->window_state("tool_party")->outer_position, party_before);
    screenshot("dragged");

    // The tick keeps the moved meter's place every tenth time.
    auto state = std::make_shared<app::AppState>();
    state->store = store::new_data_storage();
    state->calculator.value =
        analysis::new_dps_calculator(state->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    state->settings = std::make_shared<config::Settings>(temp_path("overlay-display-data") / "settings.json");
    shell_->manage<app::AppState>(state);
    // Holds what the tick remembers from one run to the next, so the same object has to go into
    // all ten calls.
    app::UiTickState tick;
    // Nine runs, i from 1 to 9, which must store nothing yet; the tenth follows on its own.
    for (int i = 1; i < 10; ++i) app::run_ui_tick(*shell_, tick);
    EXPECT_FALSE(state->settings->get_setting("window.x"));
    app::run_ui_tick(*shell_, tick);
    // Settings are texts, so the number is compared in its decimal form: a meter moved from 100 to
    // 250 is kept as "250".
    EXPECT_EQ(state->settings->get_setting("window.x"), std::to_string(after.x));
    EXPECT_EQ(state->settings->get_setting("window.y"), std::to_string(after.y));
}

TEST_F(OverlayDisplay, PressingTheMeterPagesBarMovesItsWindow) {
    open({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300, .decorated = false});
    ASSERT_TRUE(shell_->move_window("main", {200, 150}));
    pump_for(300);
    WebKitWebView* view = shell_->web_view("main");
    // The page is ready once its bar is there.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    // Loaded is not yet built: the page's script still has to run and put the bar in place before
    // a press can find it.
    pump_for(1000);
    const auto before = shell_->window_state("main")->outer_position;
    // The title line of the meter page: a few pixels below the top.
    move_pointer(before.x + 40, before.y + 8);
    pump_for(50);
    press_button();
    pump_for(300);  // the page calls start_drag through the bridge
    // Ten steps of 10 and 12 pixels, so 100 across and 120 down. Here no command is called by the
    // test; the move depends on the page having asked for it after the press.
    for (int step = 1; step <= 10; ++step) {
        move_pointer(before.x + 40 + step * 10, before.y + 8 + step * 12);
        pump_for(20);
    }
    release_button();
    ASSERT_TRUE(pump_until([&] { return !(shell_->window_state("main")->outer_position == before); }));
    pump_for(200);
    const auto after = shell_->window_state("main")->outer_position;
    EXPECT_NEAR(after.x - before.x, 100, 4);
    EXPECT_NEAR(after.y - before.y, 120, 4);
}

TEST_F(OverlayDisplay, TheLockedMeterLetsClicksPassUnlessAltIsHeld) {
    // The lock state is global to the process, so it is reset before the test and again at its
    // end, to keep it from reaching other tests.
    overlay::reset_overlay_locks_for_tests();
    open({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300, .decorated = false});
    ASSERT_TRUE(shell_->move_window("main", {100, 100}));
    WebKitWebView* view = shell_->web_view("main");
    // The page's answers come back as JSON text: a truth value reads true, and a string keeps its
    // quotes, as in "\"Locked\"" below.
    ASSERT_TRUE(pump_until([&] { return page_json(view, "document.querySelector('.lock') !== null") == "true"; }));
    pump_for(300);
    const auto origin = shell_->window_state("main")->outer_position;
    const uint64_t id = shell_->window_state("main")->native_id;
    platform::XDesktop desktop;
    // Asks the X server through a separate connection, so it sees the window as other programs do
    // and not what the shell believes.
    const auto passes = [&] { return desktop.input_passes(id) == true; };
    const auto idle = [&] { return page_json(view, "document.querySelector('main.meter').classList.contains('idle')"); };

    // The page's Lock button locks: the watcher makes the window click-through.
    const int lock_x = std::stoi(page_json(view, "(() => { const r = document.querySelector('.lock')"
                                                 ".getBoundingClientRect(); return Math.round(r.x + r.width / 2); })()"));
    const int lock_y = std::stoi(page_json(view, "(() => { const r = document.querySelector('.lock')"
                                                 ".getBoundingClientRect(); return Math.round(r.y + r.height / 2); })()"));
    click(origin.x + lock_x, origin.y + lock_y);
    ASSERT_TRUE(pump_until(passes, 2000)) << "click-through within a few cycles of locking";
    EXPECT_TRUE(overlay::global_click_through().load());
    EXPECT_EQ(page_json(view, "document.querySelector('.lock').textContent"), "\"Locked\"");
    ASSERT_TRUE(pump_until([&] { return idle() == "true"; })) << "no activity: the controls go";

    // The pointer moving over the meter is noted: the controls show.
    for (int step = 0; step < 4; ++step) {
        move_pointer(origin.x + 150 + step * 10, origin.y + 150);
        pump_for(120);
    }
    EXPECT_EQ(idle(), "false");
    // Pointer movement alone shows the controls but must not make the meter take input.
    EXPECT_TRUE(passes());
    screenshot("locked-active");

    // Alt held: the meter takes input; released: click-through again.
    const KeyCode alt = XKeysymToKeycode(input_, XK_Alt_L);
    XTestFakeKeyEvent(input_, alt, True, 0);
    XFlush(input_);
    EXPECT_TRUE(pump_until([&] { return !passes(); }));
    XTestFakeKeyEvent(input_, alt, False, 0);
    XFlush(input_);
    // Letting go of Alt must bring back the click-through state, which shows that holding it only
    // suspended the lock.
    EXPECT_TRUE(pump_until(passes, 2000));

    // Unlocked, it takes input again within a cycle or so.
    app::CommandArgs off(common::json::Json{{"enabled", false}});
    // Unlocking goes through the command and not the button, because a click would pass through
    // the locked meter.
    ASSERT_EQ(*app::set_click_through_command({*shell_, "set_click_through", "main", off}), "null");
    EXPECT_TRUE(pump_until([&] { return !passes(); }));
    overlay::reset_overlay_locks_for_tests();
}

TEST_F(OverlayDisplay, TheToggleHotkeyHidesAndShowsTheMeter) {
    // The slots are global to the process; a binding or status left in them could be mistaken for
    // this test's.
    platform::reset_hotkey_slots_for_tests();
    open({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300, .decorated = false});
    auto state = manage_state();
    // As at start-up: the stored texts (none) published, then the thread.
    const uint64_t generation = platform::publish_hotkey_bindings(app::startup_hotkey_bindings(*state->settings));
    app::hotkey_thread_stop() = false;
    auto running = std::make_shared<std::atomic<bool>>(true);
    // The thread works on the shell while the test's own thread runs the GTK loop in the pumps.
    std::thread hotkeys([&] { app::run_hotkey_thread(*shell_, running); });
    ASSERT_TRUE(pump_until([&] {
        auto status = platform::latest_hotkey_status();
        return status && status->first >= generation;
    }));
    EXPECT_TRUE(platform::latest_hotkey_status()->second.toggle);

    // Control is held around the T, and the keys come up in reverse order, so T is pressed and
    // released with the modifier on.
    const auto ctrl_t = [&] {
        key(XK_Control_L, true);
        key(XK_t, true);
        pump_for(30);
        key(XK_t, false);
        key(XK_Control_L, false);
    };
    ctrl_t();
    // The key is handled on the other thread, so the change is waited for with the loop running.
    EXPECT_TRUE(pump_until([&] { return !*shell_->window_visible("main"); }));
    EXPECT_EQ(state->settings->get_setting("tools.meterHidden"), "true");
    // The request flag follows the same switch as the stored setting: off when hidden, on again
    // after the second press.
    EXPECT_FALSE(overlay::meter_show_request().load());
    pump_for(200);
    screenshot("hotkey-hidden");

    ctrl_t();
    EXPECT_TRUE(pump_until([&] { return *shell_->window_visible("main"); }));
    EXPECT_EQ(state->settings->get_setting("tools.meterHidden"), "false");
    EXPECT_TRUE(overlay::meter_show_request().load());
    EXPECT_TRUE(pump_until([&] { return shell_->window_state("main")->above; })) << "shown on top";
    pump_for(300);
    screenshot("hotkey-shown");

    // The flag is set before the wake-up. The other way round, the loop could wake, find nothing
    // to do and go back to waiting.
    app::hotkey_thread_stop() = true;
    platform::wake_hotkey_loop();
    while (running->load()) pump_for(20);
    // Joined only once the thread has said it is done. The GTK loop was kept running until then,
    // so a call from the thread that needs the loop could still finish.
    hotkeys.join();
    app::hotkey_thread_stop() = false;
    platform::reset_hotkey_slots_for_tests();
}

TEST_F(OverlayDisplay, AltClickUnlocksALockedToolWindowAndTheMeter) {
    overlay::reset_overlay_locks_for_tests();
    auto state = manage_state();
    open({.label = "main", .page = "index.html", .title = "meter", .width = 500, .height = 400, .decorated = false});
    open({.label = "tool_bosses", .page = "index.html", .title = "bosses", .width = 240, .height = 160,
          .decorated = false, .keep_above = true, .skip_taskbar = true});
    // The two windows overlap: the meter reaches to about (600, 500) and the tool window starts at
    // (400, 350). The click at 120 and 80 inside it, near (520, 430), is over both, so a press let
    // through would be counted by the meter.
    ASSERT_TRUE(shell_->move_window("main", {100, 100}));
    ASSERT_TRUE(shell_->move_window("tool_bosses", {400, 350}));
    WebKitWebView* view = shell_->web_view("main");
    ASSERT_TRUE(pump_until([&] { return page_json(view, "document.querySelector('.lock') !== null") == "true"; }));
    pump_for(300);
    int* meter_presses = count_presses(GTK_WIDGET(view));
    int* bosses_presses = count_presses(GTK_WIDGET(shell_->web_view("tool_bosses")));
    platform::XDesktop desktop;
    const uint64_t bosses = shell_->window_state("tool_bosses")->native_id;
    // The slot table is global; the lookup turns the window's label into its index.
    auto& bosses_slot = platform::locked_overlay_slots()[*platform::locked_overlay_slot("tool_bosses")];

    // Locked: the tool window lets clicks pass and its slot holds it.
    ASSERT_TRUE(overlay::set_tool_window_lock(app::overlay_lock_hooks(*shell_), "bosses", true));
    // Both sides are waited for: the slot is what the Alt-click listener goes by, and the input
    // shape is what lets clicks through.
    ASSERT_TRUE(pump_until([&] { return bosses_slot.locked.load() && desktop.input_passes(bosses) == true; }));
    EXPECT_EQ(bosses_slot.window.load(), bosses);

    // Alt + click on it: unlocked; the press goes to neither window.
    const auto at = shell_->window_state("tool_bosses")->outer_position;
    EXPECT_TRUE(alt_click_until(at.x + 120, at.y + 80, [&] {
        return state->settings->get_setting("tools.bosses.locked") == "false";
    }));
    EXPECT_FALSE(bosses_slot.locked.load());
    EXPECT_TRUE(pump_until([&] { return desktop.input_passes(bosses) == false; })) << "it takes clicks again";
    EXPECT_EQ(*bosses_presses, 0);
    EXPECT_EQ(*meter_presses, 0) << "nor does the meter below get it";

    // The meter locked with its own button, then unlocked by Alt + click.
    const auto origin = shell_->window_state("main")->outer_position;
    const int lock_x = std::stoi(page_json(view, "(() => { const r = document.querySelector('.lock')"
                                                 ".getBoundingClientRect(); return Math.round(r.x + r.width / 2); })()"));
    const int lock_y = std::stoi(page_json(view, "(() => { const r = document.querySelector('.lock')"
                                                 ".getBoundingClientRect(); return Math.round(r.y + r.height / 2); })()"));
    // A plain click on the button, which the meter's counter counts as well. That is why the
    // starting number is taken after it.
    click(origin.x + lock_x, origin.y + lock_y);
    const uint64_t meter = shell_->window_state("main")->native_id;
    ASSERT_TRUE(pump_until([&] { return desktop.input_passes(meter) == true; }));
    // The meter has the first slot; the other overlays are looked up by label.
    auto& meter_slot = platform::locked_overlay_slots()[0];
    EXPECT_TRUE(meter_slot.locked.load());
    EXPECT_EQ(page_json(view, "document.querySelector('.lock').textContent"), "\"Locked\"");
    const int presses_before = *meter_presses;

    // Near (250, 250), away from the tool window, so only the meter can be meant.
    EXPECT_TRUE(alt_click_until(origin.x + 150, origin.y + 150, [&] {
        return state->settings->get_setting("vavUzuve.locked") == "false";
    }));
    // The stored setting, the global flag and the slot all have to agree, or the watcher and the
    // listener would act on different states.
    EXPECT_FALSE(overlay::global_click_through().load());
    EXPECT_FALSE(meter_slot.locked.load());
    EXPECT_TRUE(pump_until([&] { return page_json(view, "document.querySelector('.lock').textContent") == "\"Lock\""; }))
        << "the page heard lock-unlock";
    EXPECT_TRUE(pump_until([&] { return desktop.input_passes(meter) == false; }));
    EXPECT_EQ(*meter_presses, presses_before) << "the Alt-click itself is consumed";
    screenshot("alt-click-unlocked");
    overlay::reset_overlay_locks_for_tests();
}

TEST_F(OverlayDisplay, TheLockedMerchantOverlayTakesInputOnlyWhileAltIsHeld) {
    overlay::reset_overlay_locks_for_tests();
    auto state = manage_state();
    open({.label = "main", .page = "index.html", .title = "below", .width = 500, .height = 400});
    open({.label = "tool_merchant", .page = "index.html", .title = "merchant", .width = 240, .height = 160,
          .decorated = false, .keep_above = true, .skip_taskbar = true});
    ASSERT_TRUE(shell_->move_window("main", {100, 100}));
    ASSERT_TRUE(shell_->move_window("tool_merchant", {200, 200}));
    pump_for(400);
    platform::XDesktop desktop;
    const uint64_t merchant = shell_->window_state("tool_merchant")->native_id;
    auto& slot = platform::locked_overlay_slots()[*platform::locked_overlay_slot("tool_merchant")];
    ASSERT_TRUE(overlay::set_tool_window_lock(app::overlay_lock_hooks(*shell_), "merchant", true));
    // Waits for slot and input shape before Alt is touched, so the change seen next is due to the
    // key.
    ASSERT_TRUE(pump_until([&] { return slot.locked.load() && desktop.input_passes(merchant) == true; }));
    pump_for(300);

    // Alt alone, with no click: this overlay is opened for as long as the key is down.
    key(XK_Alt_L, true);
    EXPECT_TRUE(pump_until([&] { return desktop.input_passes(merchant) == false; })) << "Alt held: it takes input";
    key(XK_Alt_L, false);
    EXPECT_TRUE(pump_until([&] { return desktop.input_passes(merchant) == true; })) << "released: it lets input pass";

    // Alt + click on it never unlocks it.
    const auto at = shell_->window_state("tool_merchant")->outer_position;
    // One click and no repeats, since nothing is expected to happen; the pause after it gives a
    // wrong unlock time to show.
    alt_click(at.x + 120, at.y + 80);
    pump_for(300);
    EXPECT_TRUE(slot.locked.load());
    EXPECT_EQ(state->settings->get_setting("tools.merchant.locked"), "true");
    // Waited for, as the Alt of the click opened the overlay for a moment and the shape has to go
    // back.
    EXPECT_TRUE(pump_until([&] { return desktop.input_passes(merchant) == true; }));
    overlay::reset_overlay_locks_for_tests();
}

TEST_F(OverlayDisplay, SizesArePassedWholeAndWithinLimits) {
    open({.label = "main", .page = "index.html", .title = "meter", .width = 400, .height = 300, .min_width = 280,
          .min_height = 200, .decorated = false});
    // Zero and -5 lie below the minimum, 1e12 is far beyond any window size, and 333.6 is an
    // ordinary size with a fraction. It comes last because the exact check after the loop is made
    // on the size it leaves.
    for (double width : {0.0, 1e12, -5.0, 333.6}) {
        common::json::Json payload = {{"width", width}, {"height", width}};
        app::CommandArgs args(payload);
        const app::CommandCall call{*shell_, "resize_window", "main", args};
        // Even a senseless size is answered as a success; it is brought within the limits and not
        // refused.
        ASSERT_EQ(*app::resize_window_command(call), "null");
        pump_for(300);
        auto state = shell_->window_state("main");
        ASSERT_TRUE(state) << width;
        EXPECT_GE(state->inner_size.width, 280u) << width;
        // Never past the desktop (one monitor here), however large the ask.
        ASSERT_TRUE(state->monitor) << width;
        EXPECT_LE(state->inner_size.width, state->monitor->width) << width;
        EXPECT_LE(state->inner_size.height, state->monitor->height) << width;
    }
    // 333.6 becomes 334 in both directions, not 333, so the page is not cut short by the fraction.
    EXPECT_TRUE(pump_until([&] { return shell_->window_state("main")->inner_size == platform::PhysicalSize{334, 334}; }))
        << shell_->window_state("main")->inner_size.width;

    // A self-sizing tool widget follows its page's height.
    open({.label = "tool_activities", .page = "index.html", .title = "activities", .width = 310, .height = 200});
    auto geometry = shell_->window_geometry("tool_activities");
    ASSERT_TRUE(geometry);
    std::atomic<uint32_t> sidebar{0};
    // 420.4 must give 421: the height is rounded up, where the nearest number, 420, would cut off
    // the page's last fraction of a pixel.
    ASSERT_TRUE(app::fit_tool_widget(*geometry, {.label = "tool_activities", .height = 420.4}, sidebar));
    ASSERT_TRUE(pump_until([&] { return shell_->window_state("tool_activities")->inner_size.height == 421u; }));
}

TEST_F(OverlayDisplay, DestroyClosesTheWindowFromAnyThread) {
    open({.label = "main", .page = "index.html", .title = "meter", .width = 300, .height = 200});
    open({.label = "tool_pvp", .page = "index.html", .title = "pvp", .width = 300, .height = 200});
    std::vector<std::string> destroyed;
    // The handler writes to a vector of this test, so the vector has to live as long as events can
    // come; both windows are destroyed before the test ends.
    shell_->on_window_event([&](std::string_view label, platform::WindowEvent event) {
        if (event == platform::WindowEvent::Destroyed) destroyed.emplace_back(label);
    });
    // -1 stands for no answer yet, so a refusal, 0, can be told from a call still under way.
    std::atomic<int> answer{-1};
    std::thread closer([&] { answer = shell_->destroy_window("tool_pvp") ? 1 : 0; });
    // The loop runs while the other thread is in its call. Joining at once would stop the loop
    // that the closing of a GTK window depends on.
    ASSERT_TRUE(pump_until([&] { return answer.load() != -1; }));
    closer.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
    // Told once, and for the closed window only.
    EXPECT_EQ(destroyed, std::vector<std::string>{"tool_pvp"});
    // With the window gone, its label is answered with failure or no value, and the callback is
    // not run on a dead window.
    EXPECT_FALSE(shell_->destroy_window("tool_pvp"));
    EXPECT_FALSE(shell_->window_visible("tool_pvp"));
    EXPECT_FALSE(shell_->with_window("tool_pvp", [](platform::NativeWindow&) {}));
    // The same call made on the GTK thread itself must not wait for a loop that it is holding up.
    EXPECT_TRUE(shell_->destroy_window("main"));
    EXPECT_TRUE(shell_->window_labels().empty());
}

}  // namespace
}  // namespace shell
