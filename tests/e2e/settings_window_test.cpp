// The built program on an X server and window manager of this test's own,
// beside a stand-in game window: the dock's settings button opens the
// settings window, the keyboard changes the language and the region there,
// both are saved, and after a restart the window shows them again. On a
// fresh data folder the combat-assist panels switched on there show beside
// the game during a simulated fight served live.
// Screenshots: build/e2e-settings-changed.png, build/e2e-settings-restarted.png,
// build/e2e-assist-panel.png.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/program_fixture.h"
#include "private_display.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr const char* kFakeGameVariable = "MOVRIX_SETTINGS_E2E_FAKE_GAME";

// The stand-in game: this program again, named like the game's executable.
const bool fake_game_mode = [] {
    if (std::getenv(kFakeGameVariable) != nullptr) display_test::run_stand_in_game(200, 120, 800, 600, 0x203040);
    return false;
}();

class SettingsWindow : public ProgramOnOwnDisplay {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-settings"));
        ASSERT_NO_FATAL_FAILURE(start_stand_in_game(kFakeGameVariable));
    }

    fs::path settings_file() const { return data_folder() / "settings.json"; }

    void key(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XFlush(display_);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    // Opens the settings window with the dock's second button (the first
    // shows and hides the meter); answers where it is.
    Placed open_settings() { return open_from_dock(1, "Settings"); }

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
        }, display_test::kLoadedDeadlineMs);
        return now;
    }

    // Where the settings page draws the language and region selects.
    static constexpr int kControlsX = 280, kControlsY = 50, kControlsWidth = 170, kControlsHeight = 46;
    static constexpr int kLanguageLabelX = 20, kLanguageLabelY = 61;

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
    }, display_test::kLoadedDeadlineMs)) << read_file(settings_file()) << log();
    EXPECT_NE(log().find("Language change requested: de"), std::string::npos);
    const auto changed = general_controls(window);
    EXPECT_NE(changed, before);
    settled_screenshot("Settings", "e2e-settings-changed");
    ASSERT_NO_FATAL_FAILURE(stop());

    // A restarted program reads them back: the settings window draws the
    // two controls as they were left.
    ASSERT_NO_FATAL_FAILURE(start());
    window = open_settings();
    ASSERT_NE(window.window, 0u);
    // The page may draw its defaults and hold still before the saved
    // settings reach it (a loaded machine): wait for the saved ones.
    std::vector<uint8_t> restarted;
    wait_until([&] { return (restarted = general_controls(window)) == changed; }, display_test::kLoadedDeadlineMs);
    EXPECT_EQ(restarted, changed);
    settled_screenshot("Settings", "e2e-settings-restarted");
    saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
    EXPECT_EQ(saved.value("vavUzuve.language", ""), "de");
    EXPECT_EQ(saved.value("vavUzuve.region", ""), "EU");
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(SettingsWindow, TheAssistPanelsSwitchedOnThereShowInAFight) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_TRUE(fs::exists(kSimulator)) << kSimulator;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return log().find("Capture active on") != std::string::npos; }, 60'000)) << log();
    Placed window = open_settings();
    ASSERT_NE(window.window, 0u);
    general_controls(window);

    // From the "Language" label: language, region, target mode, two
    // switches, three overlay-panel selects and the seven hotkeys (their
    // "Default" buttons are off while the defaults hold), then the panels.
    click(window.x + kLanguageLabelX, window.y + kLanguageLabelY);
    for (int i = 0; i < 16; ++i) key(XK_Tab);
    key(XK_space);
    ASSERT_TRUE(wait_until([&] {
        const auto saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
        return saved.is_object() && saved.value("assist.enabled", "") == "true";
    }, 10'000)) << read_file(settings_file()) << log();

    // The settings window closes (its title bar's close button), so that it
    // hides no panel.
    click(window.x + window.width - 12, window.y + 10);
    ASSERT_TRUE(wait_until([&] { return !find_window(display_, "Settings").has_value(); }, 10'000));

    const auto game = find_window(display_, "AION2");
    ASSERT_TRUE(game);
    // The party fight, served live to a client named like the game.
    const fs::path simulator_log = folder_ / "simulator.log";
    const pid_t simulator = spawn({kSimulator, "party", "--seconds", "20", "--speed", "4", "--lead-in-ms", "3000",
                                   "--linger-ms", "60000", "--live"},
                                  {}, simulator_log);
    ASSERT_GT(simulator, 0);
    // With the game in front, the own cooldowns panel shows and draws its items.
    std::optional<Placed> panel;
    const bool shown = wait_until([&] {
        click(game->x + game->width / 2, game->y + game->height / 2);
        // An empty panel keeps its least size (24 x 16); one with items grows.
        panel = find_window(display_, "Combat Assist (cooldown)");
        return panel && panel->width > 24 && panel->height > 16;
    }, 90'000);
    if (shown) settled_screenshot("Combat Assist (cooldown)", "e2e-assist-panel");
    ::kill(simulator, SIGUSR1);
    wait_exit(simulator, 30'000);
    ASSERT_TRUE(shown) << read_file(simulator_log) << log();
    ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
