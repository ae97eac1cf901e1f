// The built program on an X server and window manager of this test's own,
// beside a stand-in game window, on a data folder that holds a checklist
// file: the dock's checklist and mini checklist buttons open windows that
// list the file's characters and readings. Screenshots:
// build/e2e-checklist.png, build/e2e-mini-checklist.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_fixture.h"
#include "private_display.h"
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

class ChecklistWindows : public ProgramOnOwnDisplay {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-checklist"));
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
        std::ofstream(checklist_path(), std::ios::binary) << checklist_file(now_ms);
        ASSERT_NO_FATAL_FAILURE(start_stand_in_game(kFakeGameVariable));
    }

    fs::path checklist_path() const { return data_folder() / "character_checklist_v1.json"; }

};

TEST_F(ChecklistWindows, TheFilesCharactersShowInTheChecklistAndTheMiniChecklist) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    const std::string before = read_file(checklist_path());
    ASSERT_NO_FATAL_FAILURE(start());

    // The dock's buttons after the meter's: settings, history, details,
    // replay, bosses, activities, checklist, mini checklist.
    ASSERT_NE(open_from_dock("Checklist").window, 0u);
    EXPECT_GT(distinct_colours(settled_screenshot("Checklist", "e2e-checklist")), kDrawnColours);
    ASSERT_NE(open_from_dock("Mini checklist").window, 0u);
    EXPECT_GT(distinct_colours(settled_screenshot("Mini checklist", "e2e-mini-checklist")), kDrawnColours);
    // It fits itself to its two characters' five readings (opened 640 high).
    EXPECT_LT(find_window(display_, "Mini checklist").value_or(Placed{}).height, 300);

    // The file was accepted (no storage warning) and, unchanged, not written.
    EXPECT_EQ(log().find("[CHECKLIST]"), std::string::npos) << log();
    EXPECT_EQ(read_file(checklist_path()), before);

    ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
