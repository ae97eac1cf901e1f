// The built program on an X server and window manager of this test's own,
// beside a stand-in game window: the dock's settings button opens the
// settings window, the keyboard changes the language and the region there,
// both are saved, and after a restart the window shows them again. On a
// fresh data folder the combat-assist panels switched on there show beside
// the game during a simulated fight served live.
// With another process holding the settings lock, a switch turned on stays
// on and the program ends naming the change it could not write.
// Screenshots: build/e2e-settings-changed.png, build/e2e-settings-restarted.png,
// build/e2e-settings-unsaved.png, build/e2e-assist-panel.png; on a step that
// never showed, build/e2e-settings-stuck.png.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

    // A part of the window, from its top left corner.
    struct Area {
        int x, y, width, height;
    };

    std::vector<uint8_t> look(const Placed& window, const Area& area) {
        return pixels(display_, window.x + area.x, window.y + area.y, area.width, area.height);
    }

    // The keyboard goes to the window (to it or a window of its own inside).
    bool has_keyboard(const Placed& window) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        for (Window at = focus; at != 0 && at != PointerRoot && at != DefaultRootWindow(display_);) {
            if (at == window.window) return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, at, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            at = parent;
        }
        return false;
    }

    // Does `step` and waits until `area`, where it is to show (a control
    // taking or leaving the focus, its new value), differs from how it stood
    // before (or from `unlike`) and holds still: the next step then finds
    // the page ready for it, however loaded the machine. False when it
    // never did within `max_ms`.
    template <typename Step>
    bool shows(const Placed& window, const Area& area, Step step, std::optional<std::vector<uint8_t>> unlike = {},
               int max_ms = display_test::kLoadedDeadlineMs) {
        const std::vector<uint8_t> before = unlike ? std::move(*unlike) : look(window, area);
        step();
        std::vector<uint8_t> last, now;
        return wait_until([&] {
            last = std::move(now);
            now = look(window, area);
            return now != before && now == last;
        }, max_ms);
    }

    void press(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XFlush(display_);
    }

    // Types a key into the window; see `shows`.
    bool key(KeySym symbol, const Placed& window, const Area& area) {
        return shows(window, area, [&] { press(symbol); });
    }

    // Saves the window as it stands and says whether it has the keyboard,
    // for the one who reads a failure.
    std::string stuck(const Placed& window) {
        write_png(fs::path(test_paths::build_dir()) / "e2e-settings-stuck.png",
                  look(window, {0, 0, window.width, window.height}), window.width, window.height);
        return std::string("; the window ") + (has_keyboard(window) ? "has" : "does not have") +
               " the keyboard, see build/e2e-settings-stuck.png";
    }

    // Gives the window the keyboard and the control named `name` the focus
    // inside its page, found by what the page reports; waits until the page
    // says the control has it.
    void focus_control(const Placed& window, const std::string& name, const std::string& role) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            XSetInputFocus(display_, window.window, RevertToParent, CurrentTime);
            XFlush(display_);
            if (!wait_until([&] { return has_keyboard(window); }, display_test::kLoadedDeadlineMs / 3)) continue;
            const auto focused = [&] {
                return pages_.focus("Settings", name, role) && pages_.has_focus("Settings", name, role);
            };
            if (wait_until(focused, display_test::kLoadedDeadlineMs / 3)) {
                return;
            }
        }
        FAIL() << "the " << name << " never took the focus; the page holds " << pages_.outline("Settings")
               << stuck(window);
    }

    // Opens the settings window with its dock button; answers where it is.
    Placed open_settings() { return open_from_dock("Settings"); }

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
    // The language select above, the region's below.
    static constexpr Area kLanguageSelect{kControlsX, kControlsY, kControlsWidth, kControlsHeight / 2};
    static constexpr Area kRegionSelect{kControlsX, kControlsY + kControlsHeight / 2, kControlsWidth,
                                        kControlsHeight / 2};

};

TEST_F(SettingsWindow, TheLanguageAndRegionChangedThereAreSavedAndShownAfterARestart) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_NO_FATAL_FAILURE(start());
    Placed window = open_settings();
    ASSERT_NE(window.window, 0u);
    const auto before = general_controls(window);

    // From the "Language" label, Tab reaches the language select, then the
    // region's; a typed letter picks the first entry it starts. Each key
    // waits for the last one's effect: the focus shown on the control, its
    // new value drawn and stored.
    ASSERT_NO_FATAL_FAILURE(focus_control(window, "Language", "combo box"));
    nlohmann::json saved;
    auto saved_as = [&](const char* key, const char* value) {
        return wait_until([&] {
            saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
            return saved.is_object() && saved.value(key, "") == value;
        }, display_test::kLoadedDeadlineMs);
    };
    ASSERT_TRUE(key(XK_d, window, kLanguageSelect)) << "the language select never showed Deutsch" << stuck(window);
    ASSERT_TRUE(saved_as("vavUzuve.language", "de")) << read_file(settings_file()) << log();
    ASSERT_NO_FATAL_FAILURE(focus_control(window, "Region", "combo box"));
    ASSERT_TRUE(key(XK_e, window, kRegionSelect)) << "the region select never showed Europe" << stuck(window);
    ASSERT_TRUE(saved_as("vavUzuve.region", "EU")) << read_file(settings_file()) << log();
    EXPECT_EQ(saved.value("vavUzuve.language", ""), "de");
    // The controls are looked at as a restarted window shows them: no focus.
    const auto focus_elsewhere = [&] { pages_.focus("Settings", "Show entities without a name", "check box"); };
    ASSERT_TRUE(shows(window, kRegionSelect, focus_elsewhere))
        << "the region select kept the focus" << stuck(window);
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

    // Another process holds the settings lock: a switch turned on stays on
    // (the program keeps the change), and the program ends saying it could
    // not write it.
    const int held = ::open(data_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string phantom = "Show entities without a name";
    ASSERT_TRUE(click_control("Settings", phantom, "check box")) << pages_.outline("Settings") << stuck(window);
    ASSERT_TRUE(wait_until([&] { return log().find("Settings not saved yet") != std::string::npos; },
                           display_test::kLoadedDeadlineMs))
        << log();
    EXPECT_TRUE(wait_until([&] { return pages_.checked("Settings", phantom, "check box") == true; },
                           display_test::kLoadedDeadlineMs));
    settled_screenshot("Settings", "e2e-settings-unsaved");
    ASSERT_NO_FATAL_FAILURE(stop());
    ::close(held);
    EXPECT_NE(log().find("Settings changes not written (another process holds the lock on " + data_folder().string() +
                         "): vavUzuve.showPhantomEntities"),
              std::string::npos)
        << log();
}

TEST_F(SettingsWindow, TheAssistPanelsSwitchedOnThereShowInAFight) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_TRUE(fs::exists(kSimulator)) << kSimulator;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return log().find("Capture active on") != std::string::npos; }, 60'000)) << log();
    Placed window = open_settings();
    ASSERT_NE(window.window, 0u);
    general_controls(window);

    // The switch is clicked where the page reports it, then shows as on
    // once its change is saved: the page answers the click only then.
    const std::string assist = "Combat-assist panels";
    ASSERT_TRUE(click_control("Settings", assist, "check box")) << pages_.outline("Settings") << stuck(window);
    ASSERT_TRUE(wait_until([&] { return pages_.checked("Settings", assist, "check box") == true; },
                           display_test::kLoadedDeadlineMs))
        << "the switch never showed as on" << stuck(window);
    ASSERT_TRUE(wait_until([&] {
        const auto saved = nlohmann::json::parse(read_file(settings_file()), nullptr, false);
        return saved.is_object() && saved.value("assist.enabled", "") == "true";
    }, display_test::kLoadedDeadlineMs)) << read_file(settings_file()) << stuck(window) << log();

    // The settings window closes (its tool bar's close button), so that it
    // hides no panel.
    ASSERT_TRUE(click_control("Settings", "\u00d7", "push button")) << pages_.outline("Settings");
    ASSERT_TRUE(wait_until([&] { return !find_window(display_, "Settings").has_value(); },
                           display_test::kLoadedDeadlineMs));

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
