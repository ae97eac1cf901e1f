/*
 * Sends combat commands by name with JSON arguments and checks what they leave behind in the
 * calculator, the store and the settings. The fixture builds one AppState, hands it to the app and
 * keeps its own pointer, so a test can set fields directly, send a command and read the same
 * objects back. Answers come back as JSON text or as an error.
 */
#include "app/combat_commands.h"

#include <gtest/gtest.h>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "config/settings.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

class CombatCommandsTest : public ::testing::Test {
protected:
    // The store has to exist before the calculator, which is built on it. The settings are managed
    // a second time under their own type, beside the state that also holds them.
    CombatCommandsTest() {
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        state->store = store::new_data_storage();
        state->calculator.value =
            analysis::new_dps_calculator(state->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        app.manage<AppState>(state);
        app.manage<config::Settings>(state->settings);
    }

    // A command that gives no answer becomes the error "no answer", so a test can check the result
    // without testing for an empty optional first.
    Result<std::string> call(const std::string& command, const Json& payload = Json::object()) {
        auto invoked = testing::invoke(app, command, payload.dump());
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }
    analysis::DpsCalculator& calc() { return *state->calculator.value; }

    // Declared before the app, which takes its path on construction; members are destroyed in
    // reverse, so the folder also outlasts the app.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(CombatCommandsTest, ResetsClearTheViewAndOnlyTheHardOneTheData) {
    state->store->data.target_fights[100].target_id = 100;
    calc().current_target_id = 100;
    calc().last_snapshot = analysis::DpsSnapshot{};

    auto soft = call("restart_target_only", {{"reason", "reload"}});
    ASSERT_TRUE(soft) << soft.error();
    EXPECT_EQ(*soft, "null");
    EXPECT_EQ(calc().current_target_id, 0u);
    EXPECT_FALSE(calc().last_snapshot);
    EXPECT_EQ(state->store->data.target_fights.size(), 1u);
    // The reason may be left out, but line by line below a number in its place is refused:
    // optional does not mean untyped.
    EXPECT_TRUE(call("restart_target_only"));

    auto hard = call("reset_combat");
    ASSERT_TRUE(hard) << hard.error();
    EXPECT_TRUE(state->store->data.target_fights.empty());
    EXPECT_FALSE(call("restart_target_only", {{"reason", 5}}));
}

TEST_F(CombatCommandsTest, TargetModeNamesAreExact) {
    struct Case {
        std::string name;
        uint8_t stored;
        bool pvp_view;
    };
    // Matching is by exact case: "AutoTargets" stores 4, as the empty name does. Since
    // "lastHitByMe" stores 4 too, an unknown name ends up in the same mode as that one.
    const Case cases[] = {
        {"autoTargets", 0, false}, {"bossTargets", 1, false}, {"mostDamage", 2, false}, {"mostRecent", 3, false},
        {"allTargets", 5, false},  {"trainTargets", 6, false}, {"pvpTargets", 7, true}, {"AutoTargets", 4, false},
        {"", 4, false},            {"lastHitByMe", 4, false},
    };
    for (const Case& c : cases) {
        // Set anew in each round, so that the -1 expected below must come from this round's
        // command and not from an earlier one.
        calc().seen_damage_gen = 7;
        auto answer = call("set_target_mode", {{"mode", c.name}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(calc().override_mode, c.stored) << c.name;
        EXPECT_EQ(calc().pvp_view != 0, c.pvp_view) << c.name;
        EXPECT_EQ(calc().seen_damage_gen, -1) << c.name;
        EXPECT_EQ(state->store->data.pvp_targets_mode, c.pvp_view) << c.name;
    }
    // "autoTargets" follows the automatic step's last choice for the focus,
    // but the PvP view stays off.
    calc().chosen_mode = 7;
    // 7 is the number "pvpTargets" stores, so the store's PvP flag goes on although "autoTargets"
    // itself stores 0.
    ASSERT_TRUE(call("set_target_mode", {{"mode", "autoTargets"}}));
    EXPECT_TRUE(state->store->data.pvp_targets_mode);
    EXPECT_EQ(calc().pvp_view, 0);
}

// The chosen mode, not the one the automatic step put in force, and the
// boss-adds switch as the calculator holds it.
TEST_F(CombatCommandsTest, TheChosenTargetModeIsAnsweredBesideTheBossAddsSwitch) {
    EXPECT_EQ(call("get_target_mode").value_or(""), R"({"chosen":"lastHitByMe","bossAdds":true})");
    // 1 is what "bossTargets" stores. An answer taken from this field would name that mode instead
    // of "autoTargets".
    calc().chosen_mode = 1;
    ASSERT_TRUE(call("set_target_mode", {{"mode", "autoTargets"}}));
    ASSERT_TRUE(call("set_boss_adds_enabled", {{"enabled", false}}));
    EXPECT_EQ(call("get_target_mode").value_or(""), R"({"chosen":"autoTargets","bossAdds":false})");
    ASSERT_TRUE(call("set_target_mode", {{"mode", "pvpTargets"}}));
    EXPECT_EQ(call("get_target_mode").value_or(""), R"({"chosen":"pvpTargets","bossAdds":false})");
}

TEST_F(CombatCommandsTest, FlagsNeedBooleansAndPhantomsArePersisted) {
    // The text "true" is not converted to a boolean, and the refused call leaves the switch at 1.
    EXPECT_FALSE(call("set_boss_adds_enabled", {{"enabled", "true"}}));
    EXPECT_EQ(calc().boss_adds_enabled, 1);
    ASSERT_TRUE(call("set_boss_adds_enabled", {{"enabled", false}}));
    EXPECT_EQ(calc().boss_adds_enabled, 0);
    // The boss-adds switch changes in the calculator, but nothing is written under its settings
    // key, unlike the phantom switch below.
    EXPECT_FALSE(state->settings->get_setting("vavUzuve.bossAdds"));

    ASSERT_TRUE(call("set_show_phantom_entities", {{"enabled", true}}));
    EXPECT_EQ(calc().show_phantom_entities, 1);
    ASSERT_TRUE(call("set_show_phantom_entities", {{"enabled", false}}));
    EXPECT_EQ(calc().show_phantom_entities, 0);
    EXPECT_EQ(state->settings->get_setting("vavUzuve.showPhantomEntities"), "false");
}

}  // namespace
}  // namespace app
