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
#include <cstdio>
#include <fstream>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "gtk_pump.h"
#include "temp_support.h"
#include "web_view_probe.h"
#include "app/app_state.h"
#include "app/export_files.h"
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

using shell_test::page_json;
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

// Runs a program of the build to its end; its standard output, or none.
std::optional<std::string> output_of(std::vector<std::string> argv) {
    const auto out = temp_path("tool-display-output");
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    std::ifstream in(out, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Answers the save dialog once it shows: moves it to `folder`, then saves.
struct SaveDialogAnswer {
    std::string folder;
    std::string first_folder;  // where the dialog opened
    std::string name;          // the name it suggested
    bool answered = false;
};

gboolean answer_save_dialog(gpointer data) {
    auto* answer = static_cast<SaveDialogAnswer*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
        }
    }
    g_list_free(windows);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* shown = gtk_file_chooser_get_current_folder(chooser);
    const std::string folder = shown ? shown : "";
    g_free(shown);
    if (folder.empty()) return G_SOURCE_CONTINUE;
    if (answer->first_folder.empty()) {
        answer->first_folder = folder;
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        answer->name = name ? name : "";
        g_free(name);
    }
    if (folder != answer->folder) {
        gtk_file_chooser_set_current_folder(chooser, answer->folder.c_str());
        return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    answer->answered = true;
    return G_SOURCE_REMOVE;
}

class ToolWindowsDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;
    static inline pid_t game_ = 0;
    static inline pid_t compositor_ = 0;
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
        // To look at the windows under a compositing manager too.
        if (std::getenv("MOVRIX_TOOL_WINDOWS_COMPOSITOR") != nullptr) {
            compositor_ = spawn({"xcompmgr"});
            ASSERT_GT(compositor_, 0) << "needs xcompmgr";
        }
        game_ = spawn({"C:\\Games\\aion2.exe"}, "/proc/self/exe", {std::string(kToolFakeGameVariable) + "=1"});
        ASSERT_GT(game_, 0);
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }

    static void TearDownTestSuite() {
        display_test::stop_process(compositor_);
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

    // Clicks the dock's button of `kind` where the dock's page reports it,
    // once the page has laid it out.
    void click_dock_button(const std::string& kind) {
        auto dock = shell_->window_state("tool_dock");
        ASSERT_TRUE(dock);
        WebKitWebView* view = shell_->web_view("tool_dock");
        ASSERT_NE(view, nullptr);
        const std::string centre = "(() => { const b = document.querySelector('.dock-button[data-kind=\"" + kind +
                                   "\"]'); if (!b) return null; const r = b.getBoundingClientRect();"
                                   " return r.width > 0 ? [Math.round(r.x + r.width / 2),"
                                   " Math.round(r.y + r.height / 2)] : null; })()";
        std::string at;
        ASSERT_TRUE(pump_until([&] { return (at = shell_test::page_json(view, centre)) != "null"; })) << kind;
        const auto comma = at.find(',');
        ASSERT_NE(comma, std::string::npos) << at;
        click(dock->outer_position.x + std::stoi(at.substr(1, comma - 1)),
              dock->outer_position.y + std::stoi(at.substr(comma + 1)));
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

    ASSERT_NO_FATAL_FAILURE(click_dock_button("history"));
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

    // Export and Export replay write through the save dialog, which opens
    // in the download folder with the fight's name: the files equal what
    // meterctl answers for the fight, and the page says where they went.
    WebKitWebView* view = shell_->web_view("tool_history");
    ASSERT_NE(view, nullptr);
    const auto history_json = output_of({build + "/tools/meterctl/meterctl", "--data-dir", data.string(), "get_fight_history"});
    ASSERT_TRUE(history_json);
    const auto listed = nlohmann::json::parse(*history_json).at(0);
    const std::string id = listed.at("id").get<std::string>();
    // The dialog suggests the boss, start and length a player finds the fight by.
    const std::string stem = app::fight_file_stem(listed.at("bossName").get<std::string>(),
                                                  listed.at("startTimeMs").get<int64_t>(),
                                                  listed.at("durationMs").get<int64_t>());
    EXPECT_TRUE(stem.starts_with("Vorgath_the_Ashen_")) << stem;
    const auto record = output_of({build + "/tools/meterctl/meterctl", "--data-dir", data.string(), "load_fight",
                                   nlohmann::json{{"id", id}}.dump()});
    ASSERT_TRUE(record);
    const auto exported = output_of({build + "/tools/meterctl/meterctl", "--data-dir", data.string(),
                                     "export_fight_json", "{\"record\":" + *record + "}"});
    ASSERT_TRUE(exported);
    const auto replay = output_of({build + "/tools/meterctl/meterctl", "--data-dir", data.string(), "load_fight_replay",
                                   nlohmann::json{{"id", id}}.dump()});
    ASSERT_TRUE(replay);

    const auto chosen = temp_path("tool-display-exports");
    std::filesystem::remove_all(chosen);
    std::filesystem::create_directories(chosen);
    const auto note = [&](const char* selector) {
        return shell_test::page_json(view, std::string("document.querySelector('") + selector + "')?.textContent ?? ''");
    };
    SaveDialogAnswer fight_answer{chosen.string()};
    g_timeout_add(50, answer_save_dialog, &fight_answer);
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.fight-row .fight-export').click(), true"), "true");
    const std::filesystem::path fight_file = chosen / (stem + ".json");
    ASSERT_TRUE(pump_until([&] { return note(".history-note").find("Exported") != std::string::npos; }))
        << note(".history-note");
    EXPECT_EQ(note(".history-note"), nlohmann::json("Exported " + fight_file.string()).dump());
    EXPECT_EQ(fight_answer.name, stem + ".json");
    EXPECT_EQ(file_text(fight_file), nlohmann::json::parse(*exported).get<std::string>());

    SaveDialogAnswer replay_answer{chosen.string()};
    g_timeout_add(50, answer_save_dialog, &replay_answer);
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.fight-replay-export').click(), true"), "true");
    const std::filesystem::path replay_file = chosen / (stem + ".replay.json");
    // One note, the newest: the replay's replaces the record's.
    ASSERT_TRUE(pump_until([&] { return note(".history-note").find(".replay.json") != std::string::npos; }))
        << note(".history-note");
    EXPECT_EQ(note(".history-note"), nlohmann::json("Exported " + replay_file.string()).dump());
    EXPECT_EQ(file_text(replay_file), *replay);
    pump_for(500);  // the page paints its note
    screenshot("tool-history-exported");

    // A folder that cannot be written (root writes anywhere but in the
    // kernel's files): the page shows the error, never "Exported".
    const std::filesystem::path locked = ::geteuid() == 0 ? std::filesystem::path("/proc/self/fdinfo") : chosen / "locked";
    if (::geteuid() != 0) {
        std::filesystem::create_directories(locked);
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    SaveDialogAnswer locked_answer{locked.string()};
    g_timeout_add(50, answer_save_dialog, &locked_answer);
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.fight-replay-export').click(), true"), "true");
    ASSERT_TRUE(pump_until([&] { return note(".history-note").find("Not exported") != std::string::npos; }))
        << note(".history-note");
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.history-note').classList.contains('kit-error')"),
              "true");
    EXPECT_NE(note(".history-note").find((locked / (stem + ".replay.json")).string()), std::string::npos)
        << note(".history-note");
    EXPECT_TRUE(locked_answer.answered);
    pump_for(500);  // the page paints its note
    screenshot("tool-history-export-refused");

    // The fight page, and the replay it opens, as a player sees them.
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.fight-row .fight-boss').click(), true"), "true");
    EXPECT_TRUE(pump_until([&] { return shell_test::page_json(view, "!!document.querySelector('.fight-actors')") == "true"; }));
    pump_for(1000);
    screenshot("tool-history-fight");
    EXPECT_EQ(shell_test::page_json(view, "document.querySelector('.fight-replay').click(), true"), "true");
    ASSERT_TRUE(pump_until([&] { return shell_->has_window("tool_replay") && visible("tool_replay"); }));
    WebKitWebView* replay_view = shell_->web_view("tool_replay");
    ASSERT_NE(replay_view, nullptr);
    EXPECT_TRUE(pump_until([&] {
        return shell_test::page_json(replay_view, "!!document.querySelector('.replay-scope')") == "true";
    }));
    // The totals count the adds (the replay view names none without the
    // reference data this test's program lacks): said so all the same.
    EXPECT_EQ(shell_test::page_json(replay_view, "document.querySelector('.replay-scope').textContent"),
              "\"Totals boss + adds\"");
    pump_for(1000);
    screenshot("tool-replay-opened");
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
    ASSERT_NO_FATAL_FAILURE(click_dock_button("bosses"));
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
    ASSERT_NO_FATAL_FAILURE(click_dock_button("cubes"));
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

// A tool page's corner grip, dragged with the mouse, grows the window by as
// much as the pointer went: the window manager's resize from that corner.
TEST_F(ToolWindowsDisplay, DraggingAToolsGripGrowsItsWindowByTheDraggedAmount) {
    ASSERT_TRUE(app::open_tool(*shell_, "party", std::nullopt));
    ASSERT_TRUE(pump_until([&] { return visible("tool_party"); }));
    WebKitWebView* view = shell_->web_view("tool_party");
    ASSERT_NE(view, nullptr);
    // The grip as the page lays it out, once the page has drawn it.
    std::string rect;
    ASSERT_TRUE(pump_until([&] {
        rect = page_json(view, "(() => { const g = document.querySelector('.tool-grip'); if (!g) return null;"
                               " const r = g.getBoundingClientRect();"
                               " return [r.left + r.width / 2, r.top + r.height / 2, innerWidth, innerHeight]; })()");
        return rect != "null" && rect != "error";
    })) << rect;
    pump_for(300);
    const auto before = shell_->window_state("tool_party");
    ASSERT_TRUE(before);
    double gx = 0, gy = 0, page_width = 0, page_height = 0;
    ASSERT_EQ(std::sscanf(rect.c_str(), "[%lf,%lf,%lf,%lf]", &gx, &gy, &page_width, &page_height), 4) << rect;
    // The page's own size is the window's inner size: the grip lies in its corner.
    EXPECT_EQ(static_cast<uint32_t>(page_width), before->inner_size.width);
    EXPECT_GT(gx, page_width - 12);
    EXPECT_GT(gy, page_height - 12);

    const int start_x = before->outer_position.x + static_cast<int>(gx);
    const int start_y = before->outer_position.y + static_cast<int>(gy);
    constexpr int kGrowX = 120, kGrowY = 80;
    XTestFakeMotionEvent(input_, -1, start_x, start_y, 0);
    XFlush(input_);
    pump_for(150);
    XTestFakeButtonEvent(input_, 1, True, 0);
    XFlush(input_);
    pump_for(400);
    for (int step = 1; step <= 10; ++step) {
        XTestFakeMotionEvent(input_, -1, start_x + kGrowX * step / 10, start_y + kGrowY * step / 10, 0);
        XFlush(input_);
        pump_for(60);
    }
    pump_for(200);
    XTestFakeButtonEvent(input_, 1, False, 0);
    XFlush(input_);
    const platform::PhysicalSize grown{before->inner_size.width + kGrowX, before->inner_size.height + kGrowY};
    EXPECT_TRUE(pump_until([&] {
        auto now = shell_->window_state("tool_party");
        return now && now->inner_size == grown;
    })) << "from " << before->inner_size.width << "x" << before->inner_size.height << " to "
        << shell_->window_state("tool_party")->inner_size.width << "x"
        << shell_->window_state("tool_party")->inner_size.height;
    // Its top-left corner stays.
    EXPECT_EQ(shell_->window_state("tool_party")->outer_position, before->outer_position);
    pump_for(500);
    screenshot("tool-party-resized");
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
