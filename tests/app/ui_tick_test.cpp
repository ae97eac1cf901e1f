/*
 * Drives the UI tick and the PvP team push against a headless app that records emitted events. The
 * tick test runs three ticks over one UiTickState: the first before an AppState is managed, the
 * others with a calculator, a queued world event and the OBS source switched on. What goes in
 * through the shared state is read back as event order, payloads, the PvP flag and the OBS
 * document.
 */
#include "app/ui_tick.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "publish/obs_server.h"
#include "store/data_storage.h"

namespace app {
namespace {

using testing::TempFolder;

std::vector<std::string> names(const HeadlessApp& app) {
    std::vector<std::string> out;
    for (const auto& event : app.events()) out.push_back(event.name);
    return out;
}

TEST(UiTickApp, OneTickEmitsTheViewsInOrder) {
    TempFolder folder;
    HeadlessApp app{folder.path()};
    UiTickState tick;
    run_ui_tick(app, tick);  // no state yet: nothing but the count
    EXPECT_EQ(tick.tick, 1u);
    EXPECT_TRUE(app.events().empty());

    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    state->calculator.value =
        analysis::new_dps_calculator(state->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    // The mode is written straight to the calculator, so the tick reports PvP without any fight
    // data in the store.
    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::PvpTargets);
    app.manage<AppState>(state);
    state->store->data.world_events.push_back({"fieldBossSpawn", "X", 2400001, std::nullopt});
    ASSERT_TRUE(publish::set_obs_source_enabled(state->obs, true));

    run_ui_tick(app, tick);
    EXPECT_EQ(names(app), (std::vector<std::string>{"dps-update", "world-event", "ping-update"}));
    const auto events = app.events();
    EXPECT_EQ(nlohmann::json::parse(events[0].payload_json)["targetMode"], "pvpTargets");
    EXPECT_EQ(events[2].payload_json, "null");
    EXPECT_TRUE(state->pvp_mode.load());
    EXPECT_EQ(*state->obs.snapshot->copy(), "{}");  // PvP mode keeps the page's document

    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    // No damage arrives between the two ticks, so the remembered generation is reset by hand
    // together with the mode.
    state->calculator.value->seen_damage_gen = -1;
    run_ui_tick(app, tick);
    EXPECT_FALSE(state->pvp_mode.load());
    EXPECT_TRUE(state->obs.snapshot->copy()->starts_with(R"({"bossDead":false,)"));
    // Recorded events add up over the whole test: 3 from the tick before plus 2 from this one.
    EXPECT_EQ(names(app).size(), 5u);  // dps-update and ping-update again; the queue was emptied
    ASSERT_TRUE(publish::set_obs_source_enabled(state->obs, false));
}

// The recorded label shows which window was addressed, and the count of one shows that no second
// window got a copy.
TEST(UiTickApp, PvpTeamPushGoesToThePanelOnly) {
    TempFolder folder;
    HeadlessApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    app.manage<AppState>(state);
    push_pvp_team_snapshot(app, "combatAssistPvpTeams", 10, 1440);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "combatAssistPvpTeams");
    EXPECT_EQ(events[0].name, "pvp-team-snapshot");
    // No scale factor to ask: 1.0.
    EXPECT_TRUE(events[0].payload_json.ends_with(R"("truncated":false},"viewportHeight":1440.0})"))
        << events[0].payload_json;
}

}  // namespace
}  // namespace app
