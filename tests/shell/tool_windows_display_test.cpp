// Tool windows on a real X server with openbox and a stand-in game window
// (this program run again as "aion2.exe"): the dock task places the dock
// beside the game, a dock button opens a tool window that shows only once
// its page is ready, and two concurrent opens make one window. Screenshots
// go to build/overlay-screenshots/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "gtk_pump.h"
#include "temp_support.h"
#include "app/app_state.h"
#include "app/tool_commands.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "overlay/overlay_locks.h"
#include "overlay/tool_windows.h"
#include "platform/window_detector.h"
#include "shell/window_shell.h"
#include "store/caches.h"
#include "store/data_storage.h"
#include "test_paths.h"

// Xlib's macros (Status among them) come after every other header.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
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

constexpr const char* kToolFakeGameVariable = "MOVRIX_TOOL_WINDOWS_FAKE_GAME";
constexpr int kToolGameX = 200;
constexpr int kToolGameY = 120;

const bool tool_fake_game_mode = [] {
    if (std::getenv(kToolFakeGameVariable) != nullptr) display_test::run_stand_in_game(kToolGameX, kToolGameY, 800, 600, 0x203040);
    return false;
}();

pid_t spawn(std::vector<std::string> argv, const char* path = nullptr, std::vector<std::string> extra_env = {}) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
    for (auto& entry : extra_env) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = path ? posix_spawn(&pid, path, &actions, nullptr, args.data(), env.data())
                             : posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

// Runs a program of the build to its end; its exit code, or -1.
int run_to_end(std::vector<std::string> argv) {
    const pid_t pid = spawn(argv, argv[0].c_str());
    if (pid <= 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ToolWindowsDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;
    static inline pid_t game_ = 0;
    static inline Display* input_ = nullptr;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten",
                       "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        // The X server ends with the program, never before it: the desktop
        // view's thread and function-local statics keep their connections
        // to the end, and one that breaks while in use ends the program
        // through Xlib's I/O error exit.
        display_test::use_private_xdg_folders(shell_test::temp_root(), "tool-display");
        ASSERT_TRUE(init_gtk());
        input_ = XOpenDisplay(nullptr);
        ASSERT_NE(input_, nullptr);
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        game_ = spawn({"C:\\Games\\aion2.exe"}, "/proc/self/exe", {std::string(kToolFakeGameVariable) + "=1"});
        ASSERT_GT(game_, 0);
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }

    static void TearDownTestSuite() {
        display_test::stop_process(game_);
        if (input_) XCloseDisplay(input_);
        display_test::stop_process(wm_);
    }

    void SetUp() override {
        overlay::reset_overlay_locks_for_tests();
        overlay::reset_tool_windows_for_tests();
        std::filesystem::remove_all(temp_path("tool-display-data"));
        shell_ = std::make_unique<GtkShell>(temp_path("tool-display-data"));
        state_ = std::make_shared<app::AppState>();
        state_->settings = std::make_shared<config::Settings>(temp_path("tool-display-data") / "settings.json");
        shell_->manage<app::AppState>(state_);
        // The game is found and in front.
        ASSERT_TRUE(pump_until([&] { return overlay::tool_overlays_may_show(app::tool_hooks(*shell_)); }))
            << "the stand-in game is not found in front";
    }
    void TearDown() override {
        shell_.reset();
        pump_for(50);
        overlay::reset_tool_windows_for_tests();
    }

    bool visible(const char* label) {
        auto state = shell_->window_state(label);
        return state && state->visible;
    }

    void click(int x, int y) { shell_test::xtest_click(input_, x, y, 150); }

    void screenshot(const std::string& name) {
        shell_test::save_screenshot(name);
    }

    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<app::AppState> state_;
};

TEST_F(ToolWindowsDisplay, TheDockAppearsBesideTheGameAndItsButtonOpensATool) {
    overlay::tool_dock_tick(app::tool_hooks(*shell_));
    ASSERT_TRUE(shell_->has_window("tool_dock"));
    EXPECT_FALSE(visible("tool_dock"));  // hidden until its page is ready
    ASSERT_TRUE(pump_until([&] {
        overlay::tool_dock_tick(app::tool_hooks(*shell_));
        pump_for(100);
        return visible("tool_dock");
    }));
    EXPECT_TRUE(overlay::is_ready_tool("dock"));
    // Beside the game's client area (below the window manager's title bar),
    // once the window manager has laid it out.
    auto game = platform::find_game_window_rect();
    ASSERT_TRUE(game);
    pump_until([&] {
        auto placed = shell_->window_state("tool_dock");
        return placed && placed->outer_position.x == game->x + 12 && placed->outer_position.y == game->y + 80 &&
               placed->inner_size == platform::PhysicalSize{42, 466};
    });
    auto dock = shell_->window_state("tool_dock");
    ASSERT_TRUE(dock);
    EXPECT_NEAR(game->x, kToolGameX, 30);
    EXPECT_EQ(dock->outer_position.x, game->x + 12);
    EXPECT_EQ(dock->outer_position.y, game->y + 80);
    EXPECT_EQ(dock->inner_size, (platform::PhysicalSize{42, 466}));
    screenshot("tool-dock-beside-game");

    // The history holds the demo's fight: the simulated party fight saved by
    // one pass of the fight save task.
    const auto data = temp_path("tool-display-history");
    std::filesystem::remove_all(data);
    const std::string pcap = temp_path("tool-display-party.pcap").string();
    const std::string build = test_paths::build_dir();
    ASSERT_EQ(run_to_end({build + "/tools/session_simulator/session_simulator", "party", "--pcap", pcap}), 0);
    ASSERT_EQ(run_to_end({build + "/tools/meterctl/meterctl", "--data-dir", data.string(), "--pcap", pcap, "--finalise",
                          "get_fight_history"}),
              0);
    state_->history = history::open_fight_history(data);
    ASSERT_TRUE(state_->history);
    shell_->manage<history::FightHistory>(state_->history);

    // The third button (after the meter and settings) is the history.
    click(dock->outer_position.x + 21, dock->outer_position.y + 2 + 2 * 33 + 16);
    ASSERT_TRUE(pump_until([&] { return shell_->has_window("tool_history"); }));
    // Created hidden: shown only after its page has reported ready.
    bool shown_before_ready = false;
    ASSERT_TRUE(pump_until([&] {
        const bool shown = visible("tool_history");
        if (shown && !overlay::is_ready_tool("history")) shown_before_ready = true;
        return shown;
    }));
    EXPECT_FALSE(shown_before_ready);
    EXPECT_TRUE(overlay::is_ready_tool("history"));
    pump_for(1500);
    screenshot("tool-history-opened");
}

TEST_F(ToolWindowsDisplay, TheBossesButtonOpensTheRoster) {
    // The roster commands read the combat store.
    shell_->manage<store::StoreLock>(store::new_data_storage());
    ASSERT_TRUE(pump_until([&] {
        overlay::tool_dock_tick(app::tool_hooks(*shell_));
        pump_for(100);
        return visible("tool_dock");
    }));
    pump_for(500);
    auto dock = shell_->window_state("tool_dock");
    ASSERT_TRUE(dock);
    // The sixth button: meter, settings, history, details, replay, bosses.
    click(dock->outer_position.x + 21, dock->outer_position.y + 2 + 5 * 33 + 16);
    ASSERT_TRUE(pump_until([&] { return shell_->has_window("tool_bosses"); }));
    ASSERT_TRUE(pump_until([&] { return visible("tool_bosses"); }));
    EXPECT_TRUE(overlay::is_ready_tool("bosses"));
    pump_for(2000);
    screenshot("tool-bosses-opened");
}

// The dock's cube button opens the hidden cubes, which say they are not
// ready until the character and its map are known, then list the cubes.
TEST_F(ToolWindowsDisplay, TheDockOpensTheHiddenCubes) {
    auto store = store::new_data_storage();
    shell_->manage<store::StoreLock>(store);
    ASSERT_TRUE(pump_until([&] {
        overlay::tool_dock_tick(app::tool_hooks(*shell_));
        pump_for(100);
        return visible("tool_dock");
    }));
    pump_for(500);
    auto dock = shell_->window_state("tool_dock");
    ASSERT_TRUE(dock);
    // The thirteenth button: the meter, then the dock's kinds up to "cubes".
    click(dock->outer_position.x + 21, dock->outer_position.y + 2 + 12 * 33 + 16);
    ASSERT_TRUE(pump_until([&] { return shell_->has_window("tool_cubes"); }));
    ASSERT_TRUE(pump_until([&] { return visible("tool_cubes"); }));
    EXPECT_TRUE(overlay::is_ready_tool("cubes"));
    pump_for(1500);
    screenshot("tool-cubes-opened");

    // The own character on a map with two cubes in view.
    const int64_t now = store::store_now_ms();
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.own_identity = store::CharIdentity{"Leader", 1, 7, 2101};
        s.current_map = 600'001;
        s.map_visit = store::MapVisit{600'001, now - 5'000};
        s.own_position = store::OwnPosition{true, 10'000, 20'000, 0, now, store::PositionSource::Exact};
    }
    using Sighting = store::ObjectSighting;
    store::update_hidden_cube_session(*store, Sighting{Sighting::Kind::Appear, 70'001, 1'201'503, 10'000, 19'500, 0}, now);
    store::update_hidden_cube_session(*store, Sighting{Sighting::Kind::Appear, 70'002, 1'200'036, 11'500, 20'700, 0}, now);
    pump_for(2500);
    screenshot("tool-cubes-markers");
}

TEST_F(ToolWindowsDisplay, TwoConcurrentOpensOfOneKindMakeOneWindow) {
    Status first, second;
    std::atomic<int> done{0};
    std::thread a([&] { first = app::open_tool(*shell_, "details", std::string(R"({"id":1})")); ++done; });
    std::thread b([&] { second = app::open_tool(*shell_, "details", std::nullopt); ++done; });
    EXPECT_TRUE(pump_until([&] { return done.load() == 2; }));
    a.join();
    b.join();
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    const auto labels = shell_->window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "tool_details"), 1);
    EXPECT_TRUE(pump_until([&] { return visible("tool_details"); }));

    // Closed on the event-loop thread: at once, no wait.
    EXPECT_TRUE(app::close_tool(*shell_, "details"));
    EXPECT_FALSE(shell_->has_window("tool_details"));
    EXPECT_FALSE(overlay::is_open_tool("details"));
}

}  // namespace
}  // namespace shell
