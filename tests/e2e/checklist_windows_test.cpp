// The built program on an X server and window manager of this test's own,
// beside a stand-in game window, on a data folder that holds a checklist
// file: the dock's checklist and mini checklist buttons open windows that
// list the file's characters and readings. Screenshots:
// build/e2e-checklist.png, build/e2e-mini-checklist.png.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_display.h"
#include "e2e/e2e_support.h"
#include "e2e/e2e_windows.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr const char* kFakeGameVariable = "MOVRIX_CHECKLIST_E2E_FAKE_GAME";

// The stand-in game: this program again, named like the game's executable.
const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) display_test::run_stand_in_game(200, 120, 800, 600, 0x203040);
    return false;
}();

// Two characters of one server, own and shared readings, one with a reset
// time three days ahead.
std::string checklist_file(int64_t now_ms) {
    const std::string seen = std::to_string(now_ms - 60'000);
    const std::string reset = std::to_string(now_ms + 3 * 86'400'000LL);
    return R"({"version":1,"characters":{)"
           R"("NAE:2101:ALT":{"key":"NAE:2101:ALT","nickname":"Alt","serverId":2101,"region":"NAE","jobId":3,)"
           R"("level":45,"combatPower":81000,"className":null,"account":"Bank","seenAtMs":)" + seen +
           R"(,"readings":{"kinah_today":{"value":250000,"cap":1000000,"bonus":0,"seenAtMs":)" + seen + R"(}}},)"
           R"("NAE:2101:LEADER":{"key":"NAE:2101:LEADER","nickname":"Leader","serverId":2101,"region":"NAE",)"
           R"("jobId":7,"level":50,"combatPower":125000,"className":null,"account":"Main","seenAtMs":)" + seen +
           R"(,"readings":{"abyss_points_week":{"value":1200,"cap":5000,"bonus":0,"seenAtMs":)" + seen + R"(},)"
           R"("arena_1_rating":{"value":1500,"cap":null,"bonus":0,"seenAtMs":)" + seen + R"(},)"
           R"("wind_breeze_character_used":{"value":2,"cap":4,"bonus":0,"seenAtMs":)" + seen +
           R"(,"resetAtMs":)" + reset + R"(}}}},)"
           R"("shared":{"[\"Main\",\"NAE\",2101]":{"duty_completed":{"value":3,"cap":5,"bonus":0,"seenAtMs":)" + seen +
           R"(}}}})";
}

class ChecklistWindows : public ::testing::Test {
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
        folder_ = fs::path(::testing::TempDir()) / ("e2e-checklist-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        for (const char* sub : {"appdata/movrix-dps-meter", "run"}) fs::create_directories(folder_ / sub);
        for (const char* sub : {"appdata", "appdata/movrix-dps-meter", "run"}) ::chmod((folder_ / sub).c_str(), 0700);
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
        std::ofstream(checklist_path(), std::ios::binary) << checklist_file(now_ms);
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

    fs::path checklist_path() const { return folder_ / "appdata/movrix-dps-meter/character_checklist_v1.json"; }
    std::string log() const { return read_file(folder_ / "program.log"); }

    void start() {
        program_ = spawn({kProgram},
                         {{"APPDATA", (folder_ / "appdata").string()},
                          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                          {"GDK_BACKEND", "x11"},
                          {"SPDLOG_LEVEL", "info"}},
                         folder_ / "program.log");
        ASSERT_GT(program_, 0);
        ASSERT_TRUE(wait_until([&] { return log().find("[SETUP] start-up complete") != std::string::npos; }, 120'000))
            << log();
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

    // Opens a tool window with the dock's button `index` (0 is the meter's)
    // and answers where it is.
    Placed open_from_dock(int index, const std::string& title) {
        std::optional<Placed> dock;
        EXPECT_TRUE(wait_until([&] { return (dock = find_window(display_, "Overlay panel")).has_value(); }, 60'000))
            << log();
        if (!dock) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::optional<Placed> found;
        for (int attempt = 0; attempt < 3 && !found; ++attempt) {
            click(dock->x + dock->width / 2, dock->y + 2 + index * 33 + 16);
            wait_until([&] { return (found = find_window(display_, title)).has_value(); }, 20'000);
        }
        EXPECT_TRUE(found) << title << "\n" << log();
        return found.value_or(Placed{});
    }

    // The window's pixels once they have held still for a moment (its
    // commands answered, its size fitted), saved as build/<name>.png.
    std::vector<uint8_t> settled_screenshot(const std::string& title, const std::string& name) {
        std::vector<uint8_t> rgb, last;
        Placed window;
        wait_until([&] {
            last = std::move(rgb);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            window = find_window(display_, title).value_or(Placed{});
            rgb = pixels(display_, window.x, window.y, window.width, window.height);
            return !rgb.empty() && rgb == last;
        }, 30'000);
        EXPECT_TRUE(write_png(fs::path(test_paths::build_dir()) / (name + ".png"), rgb, window.width, window.height));
        return rgb;
    }

    // How many distinct colours a picture holds: a page that drew text has
    // many, an empty frame a handful.
    static size_t colours(const std::vector<uint8_t>& rgb) {
        std::vector<uint32_t> seen;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
            const uint32_t c = (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
            if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
            if (seen.size() > 64) break;
        }
        return seen.size();
    }

    Display* display_ = nullptr;
    fs::path folder_;
    pid_t game_ = -1, program_ = -1;
};

TEST_F(ChecklistWindows, TheFilesCharactersShowInTheChecklistAndTheMiniChecklist) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    const std::string before = read_file(checklist_path());
    ASSERT_NO_FATAL_FAILURE(start());

    // The dock's buttons after the meter's: settings, history, details,
    // replay, bosses, activities, checklist, mini checklist.
    ASSERT_NE(open_from_dock(7, "Checklist").window, 0u);
    EXPECT_GT(colours(settled_screenshot("Checklist", "e2e-checklist")), 16u);
    ASSERT_NE(open_from_dock(8, "Mini checklist").window, 0u);
    EXPECT_GT(colours(settled_screenshot("Mini checklist", "e2e-mini-checklist")), 16u);
    // It fits itself to its two characters' five readings (opened 640 high).
    EXPECT_LT(find_window(display_, "Mini checklist").value_or(Placed{}).height, 300);

    // The file was accepted (no storage warning) and, unchanged, not written.
    EXPECT_EQ(log().find("[CHECKLIST]"), std::string::npos) << log();
    EXPECT_EQ(read_file(checklist_path()), before);

    ASSERT_EQ(::kill(program_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(program_, 30'000), 0) << log();
    program_ = -1;
}

}  // namespace
