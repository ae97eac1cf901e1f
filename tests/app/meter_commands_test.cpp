/*
 * Checks how two meter commands depend on each other through the pvp_mode flag in AppState.
 * get_dps_snapshot sets or clears the flag from the calculator's target mode, and get_pvp_teams
 * gives a fixed empty document while it is clear. A mode change therefore reaches the team view
 * only after a snapshot has been asked for.
 */
#include "app/meter_commands.h"

#include <gtest/gtest.h>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "store/data_storage.h"

namespace app {
namespace {

using testing::TempFolder;

constexpr const char* kDefaultTeams =
    R"({"nowMs":0,"matchKey":null,"localId":0,"activeMs":0,"own":{"total":0,"perSecond":0.0,"members":[]},)"
    R"("opponents":{"total":0,"perSecond":0.0,"members":[]},"rosterConfirmed":false,"truncated":false,)"
    R"("ownPartyGroups":[]})";

class MeterCommandsTest : public ::testing::Test {
protected:
    MeterCommandsTest() {
        state->store = store::new_data_storage();
        // The calculator shares the state's store, so the store has to be created first.
        state->calculator.value =
            analysis::new_dps_calculator(state->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        app.manage<AppState>(state);
    }

    std::string call(const char* command) {
        auto invoked = testing::invoke(app, command);
        EXPECT_TRUE(invoked.dispatched && invoked.answer && *invoked.answer) << command;
        // EXPECT does not stop the helper, so the answer is checked again before it is unwrapped;
        // a failed call returns an empty string.
        return invoked.answer && *invoked.answer ? invoked.answer->value() : std::string();
    }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(MeterCommandsTest, SnapshotSetsAndClearsThePvpViewFlag) {
    {
        // The inner block releases the mutex before any command runs on this thread and may want
        // it.
        std::unique_lock lock(state->store->mutex);
        state->store->data.local_player_id = 42;
    }
    // The store already holds id 42, yet localId is 0: with the flag clear the view does not show
    // the store's values.
    EXPECT_EQ(call("get_pvp_teams"), kDefaultTeams);

    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::PvpTargets);
    auto snapshot = nlohmann::json::parse(call("get_dps_snapshot"));
    EXPECT_EQ(snapshot["targetMode"], "pvpTargets");
    EXPECT_TRUE(state->pvp_mode.load());
    // The flag lets the team view read the store: the time and the local id.
    auto teams = nlohmann::json::parse(call("get_pvp_teams"));
    EXPECT_GT(teams["nowMs"].get<int64_t>(), 0);
    EXPECT_EQ(teams["localId"], 42);

    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    state->calculator.value->seen_damage_gen = -1;  // a mode change runs a full pass
    snapshot = nlohmann::json::parse(call("get_dps_snapshot"));
    EXPECT_EQ(snapshot["targetMode"], "bossTargets");
    EXPECT_FALSE(state->pvp_mode.load());
    EXPECT_EQ(call("get_pvp_teams"), kDefaultTeams);
}

}  // namespace
}  // namespace app
