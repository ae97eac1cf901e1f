// The combat-assist panels on a real X server with openbox, a stand-in game
// window (this program run again as "aion2.exe") and an assist state with a
// running cooldown, a buff and a debuff on the target: the panels appear at
// their default places inside the game and show their items, a toast shows
// in the notification panel, and a panel takes clicks only while unlocked.
// Screenshots go to build/overlay-screenshots/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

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
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "assist/combat_assist.h"
#include "common/clock.h"
#include "config/settings.h"
#include "overlay/assist_panels.h"
#include "platform/window_detector.h"
#include "platform/x_desktop.h"
#include "shell/window_shell.h"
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

namespace shell {
namespace {

using shell_test::pump_for;
using shell_test::count_presses;
using shell_test::page_json;
using shell_test::pump_until;
using shell_test::temp_path;

constexpr const char* kAssistFakeGameVariable = "MOVRIX_ASSIST_PANELS_FAKE_GAME";
constexpr int kAssistGameX = 100;
constexpr int kAssistGameY = 100;
constexpr uint32_t kLocal = 1001;
constexpr uint32_t kTarget = 5005;
constexpr uint32_t kCooldownSkill = 11'020'000;
constexpr uint32_t kBuffSkill = 17'020'777;
constexpr uint32_t kDebuffSkill = 18'030'444;

const bool assist_fake_game_mode = [] {
    if (std::getenv(kAssistFakeGameVariable) != nullptr) {
        display_test::run_stand_in_game(kAssistGameX, kAssistGameY, 1000, 700, 0x304020);
    }
    return false;
}();

class AssistPanelsDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;
    static inline pid_t game_ = 0;
    static inline Display* input_ = nullptr;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        // The X server ends with the program (see the tool windows' display test).
        display_test::use_private_xdg_folders(shell_test::temp_root(), "assist-display");
        ASSERT_TRUE(init_gtk());
        input_ = XOpenDisplay(nullptr);
        ASSERT_NE(input_, nullptr);
        wm_ = display_test::start_window_manager();
        ASSERT_GT(wm_, 0) << "needs openbox";
        game_ = display_test::spawn_self_as("C:\\Games\\aion2.exe", kAssistFakeGameVariable, "1");
        ASSERT_GT(game_, 0);
        std::filesystem::create_directories(std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots");
    }

    static void TearDownTestSuite() {
        display_test::stop_process(game_);
        if (input_) XCloseDisplay(input_);
        display_test::stop_process(wm_);
    }

    void SetUp() override {
        std::filesystem::remove_all(temp_path("assist-display-data"));
        shell_ = std::make_unique<GtkShell>(temp_path("assist-display-data"));
        state_ = std::make_shared<app::AppState>();
        state_->settings = std::make_shared<config::Settings>(temp_path("assist-display-data") / "settings.json");
        state_->store = store::new_data_storage();
        shell_->manage<app::AppState>(state_);
        ASSERT_TRUE(pump_until([] { return platform::find_game_window_rect().has_value(); }))
            << "the stand-in game is not found";
    }
    void TearDown() override {
        shell_.reset();
        pump_for(50);
    }

    // A local player with a ten-minute cooldown and buff, and a target with
    // a debuff of ours.
    void fill_assist_state() {
        const int64_t now = common::unix_time_ms();
        {
            std::unique_lock lock(state_->store->mutex);
            auto& s = state_->store->data;
            s.local_player_id = kLocal;
            s.current_target_id = kTarget;
            auto effect = [now](uint32_t skill, uint32_t caster, uint32_t stacks) {
                store::ActiveEffect e;
                e.skill_code = skill;
                e.caster_id = caster;
                e.start_ms = now - 1'000;
                e.end_ms = now + 600'000;
                e.stacks = stacks;
                return e;
            };
            s.effects_by_entity[kLocal][1] = effect(kBuffSkill, kLocal, 3);
            s.effects_by_entity[kTarget][1] = effect(kDebuffSkill, kLocal, 1);
        }
        auto& assist = assist::combat_assist_state();
        std::unique_lock lock(assist.mutex);
        assist.value.cooldowns[kLocal][kCooldownSkill] =
            assist::SkillCooldown{kCooldownSkill, now - 1'000, 600'000, now - 1'000, 0, 0};
        assist.value.last_prune_ms = now;
    }

    bool visible(std::string_view label) {
        auto state = shell_->window_state(label);
        return state && state->visible;
    }
    bool has_content(const std::string& kind) {
        std::lock_guard lock(state_->assist_content_panels.mutex);
        return state_->assist_content_panels.value.contains(kind);
    }

    void click(int x, int y) { shell_test::xtest_click(input_, x, y, 200); }

    void screenshot(const std::string& name) {
        shell_test::save_screenshot(name);
    }

    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<app::AppState> state_;
};

TEST_F(AssistPanelsDisplay, PanelsShowTheirItemsInsideTheGameAndTakeClicksOnlyUnlocked) {
    fill_assist_state();
    ASSERT_TRUE(state_->settings->set_setting("assist.enabled", "true"));
    ASSERT_TRUE(state_->settings->set_setting("assist.locked", "false"));
    // A small meter over the game's top left; the panels stack below it.
    ASSERT_TRUE(shell_->open_window({.label = "main", .page = "overlay.html", .title = "meter", .width = 300,
                                     .height = 100, .decorated = false, .keep_above = true}));
    ASSERT_TRUE(pump_until([&] { return visible("main"); }));
    ASSERT_TRUE(shell_->move_window("main", {kAssistGameX + 40, kAssistGameY + 60}));
    ASSERT_TRUE(pump_until([&] {
        auto main = shell_->window_state("main");
        return main && main->outer_position == platform::PhysicalPoint{kAssistGameX + 40, kAssistGameY + 60};
    }));

    const char* kinds[] = {"cooldown", "buff", "target"};
    ASSERT_TRUE(pump_until(
        [&] {
            app::apply_combat_assist_overlay(*shell_, true, std::nullopt, std::nullopt);
            pump_for(200);
            for (const char* kind : kinds) {
                const auto label = *overlay::assist_panel_index(kind);
                if (!visible(overlay::kAssistPanels[label].label) || !has_content(kind)) return false;
            }
            return true;
        },
        20000))
        << "the panels did not show their content";
    pump_for(800);

    auto game = platform::find_game_window_rect();
    ASSERT_TRUE(game);
    const platform::WindowRect area{game->x, game->y, game->width, game->height};
    for (size_t i = 0; i < 3; ++i) {
        const auto& panel = overlay::kAssistPanels[i];
        auto state = shell_->window_state(panel.label);
        ASSERT_TRUE(state) << panel.kind;
        // The default place: below the meter, 84 px per index.
        const platform::PhysicalPoint expected{kAssistGameX + 40,
                                               kAssistGameY + 60 + 100 + 84 * static_cast<int32_t>(i) + 12};
        EXPECT_EQ(state->outer_position, expected) << panel.kind;
        EXPECT_TRUE(area.contains(state->outer_position)) << panel.kind;
        EXPECT_TRUE(area.contains({state->outer_position.x + static_cast<int32_t>(state->outer_size.width) - 1,
                                   state->outer_position.y + static_cast<int32_t>(state->outer_size.height) - 1}))
            << panel.kind;
        EXPECT_EQ(state_->settings->get_setting("assist.window." + std::string(panel.kind) + ".y"),
                  std::to_string(expected.y));
    }
    EXPECT_EQ(page_json(shell_->web_view("combatAssistCd"), "document.querySelector('.assist-name').textContent"),
              "\"" + std::to_string(kCooldownSkill) + "\"");
    EXPECT_EQ(page_json(shell_->web_view("combatAssistBuff"), "document.querySelector('.assist-stacks').textContent"),
              "\"\u00d73\"");
    EXPECT_EQ(page_json(shell_->web_view("combatAssistDebuff"), "document.querySelector('.assist-name').textContent"),
              "\"" + std::to_string(kDebuffSkill) + "\"");
    // The panels without items draw nothing and let clicks through.
    EXPECT_FALSE(has_content("targetBuff"));
    screenshot("assist-panels-in-game");

    // A toast in the notification panel.
    overlay::notify_toasts().push("Boss enrage in 30 s", "warn", 60000, common::current_time_ms());
    ASSERT_TRUE(pump_until(
        [&] {
            overlay::set_notify_overlay(app::assist_hooks(*shell_), true);
            pump_for(200);
            return visible("combatAssistNotify") && has_content("notify");
        },
        20000));
    pump_for(500);
    EXPECT_EQ(page_json(shell_->web_view("combatAssistNotify"), "document.querySelector('.assist-toast').textContent"),
              "\"Boss enrage in 30 s\"");
    screenshot("assist-notify-toast");

    // Unlocked with content: the panel takes the click; locked: it passes.
    auto cooldown = shell_->window_state("combatAssistCd");
    ASSERT_TRUE(cooldown);
    const int x = cooldown->outer_position.x + static_cast<int>(cooldown->outer_size.width) / 2;
    const int y = cooldown->outer_position.y + static_cast<int>(cooldown->outer_size.height) - 8;
    // Sized to the drawn panel, not the 320 x 72 it was created with.
    EXPECT_LT(cooldown->outer_size.width, 320u);
    EXPECT_LT(cooldown->outer_size.height, 72u);
    int* presses = count_presses(GTK_WIDGET(shell_->web_view("combatAssistCd")));
    // A click goes once the X server holds the panel's new input shape, as
    // another connection sees it: on a loaded machine a lock takes a while.
    platform::XDesktop desktop;
    const auto input_shape_is = [&](bool passes) {
        return pump_until([&] { return desktop.input_passes(cooldown->native_id) == passes; });
    };
    ASSERT_TRUE(input_shape_is(false));
    click(x, y);
    EXPECT_EQ(*presses, 1) << "the unlocked panel with content takes the click";
    overlay::set_combat_assist_lock(app::assist_hooks(*shell_), true);
    ASSERT_TRUE(input_shape_is(true)) << "the lock never reached the panel's input shape";
    click(x, y);
    EXPECT_EQ(*presses, 1) << "the locked panel lets the click through";
    overlay::set_combat_assist_lock(app::assist_hooks(*shell_), false);
    ASSERT_TRUE(input_shape_is(false)) << "the unlock never reached the panel's input shape";
    click(x, y);
    EXPECT_EQ(*presses, 2);
}

}  // namespace
}  // namespace shell
