#include "app/details_commands.h"

#include <gtest/gtest.h>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

class DetailsCommandsTest : public ::testing::Test {
protected:
    DetailsCommandsTest() {
        state->store = store::new_data_storage();
        state->calculator.value = analysis::new_dps_calculator(state->store, nullptr, nullptr, nullptr);
        store::TargetFight& fight = state->store->data.target_fights[900];
        fight.target_id = 900;
        fight.damage = 300;
        fight.first_hit_ms = 1000;
        fight.last_hit_ms = 2000;
        store::ActorRow& row = fight.actors.edit()[10];
        row.actor_id = 10;
        row.damage = 300;
        row.skills[{11020000, false}].hits = 2;
        row.skills[{11020000, false}].damage = 300;
        state->store->data.nicknames[10] = "Aerin";
        app.manage<AppState>(state);
    }

    Result<std::string> call(const std::string& command, const std::string& payload) {
        auto invoked = testing::invoke(app, command, payload);
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(DetailsCommandsTest, SkillDetailsAnswerTheDetailsDocument) {
    auto answer = call("get_skill_details", R"({"targetId":900})");
    ASSERT_TRUE(answer) << answer.error();
    Json doc = Json::parse(*answer);
    EXPECT_EQ(doc["targetId"], 900);
    EXPECT_EQ(doc["battleTime"], 1000);
    ASSERT_EQ(doc["skills"].size(), 1u);
    EXPECT_EQ(doc["skills"][0]["dmg"], 300);

    answer = call("get_skill_details", R"({"targetId":900,"actorIds":[11]})");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(Json::parse(*answer)["skills"].empty());
    answer = call("get_skill_details", R"({"targetId":-5,"actorIds":null})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer)["targetId"], -5);
    EXPECT_TRUE(Json::parse(*answer)["bossKilledMs"].is_null());
}

TEST_F(DetailsCommandsTest, DetailsContextListsTheTargetsOfTheMode) {
    state->calculator.value->override_mode = 1;  // bossTargets chosen by hand: every recorded target
    auto answer = call("get_details_context", "{}");
    ASSERT_TRUE(answer) << answer.error();
    Json doc = Json::parse(*answer);
    ASSERT_EQ(doc["targets"].size(), 1u);
    EXPECT_EQ(doc["targets"][0]["targetId"], 900);
    EXPECT_EQ(doc["targets"][0]["actorDamage"]["10"], 300);
    EXPECT_EQ(doc["actors"][0]["nickname"], "Aerin");
}

TEST_F(DetailsCommandsTest, PersonalDetailsFollowTheLastMeterView) {
    const std::string request = R"({"targetIds":[900],"actorId":10})";
    auto refused = call("get_personal_skill_details", request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Personal skill scope changed");

    analysis::DpsSnapshot view;
    view.local_player_id = 10;
    view.all_target_ids = {900};
    view.battle_time = 777;
    state->calculator.value->last_snapshot = view;
    auto answer = call("get_personal_skill_details", request);
    ASSERT_TRUE(answer) << answer.error();
    Json doc = Json::parse(*answer);
    EXPECT_EQ(doc["targetId"], 0);
    EXPECT_EQ(doc["battleTime"], 777);
    EXPECT_EQ(doc["totalTargetDamage"], 300);
    EXPECT_EQ(doc["skills"].size(), 1u);
}

}  // namespace
}  // namespace app
