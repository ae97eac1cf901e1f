/*
 * Checks the JSON document that the streaming page reads, from the fight data to the text held for
 * the server. A snapshot, display options, ping and account resources go into one builder, whose
 * output is compared byte for byte. The refresh step stores such a text in the shared state, but
 * just while the server is enabled and the target mode isn't PvP. Display options are also checked
 * for being brought into their accepted values and ranges.
 */
#include "publish/obs_source.h"

#include <cmath>

#include <gtest/gtest.h>

#include "analysis/dps_snapshot.h"
#include "publish/obs_server.h"
#include "store/account_resources.h"

namespace publish {
namespace {

// The lower DPS has the lower id and is inserted first, so rows in id order would fail the order
// check. The amounts add up to the expected totalDamage of 26,000.
analysis::DpsSnapshot two_player_fight() {
    analysis::DpsSnapshot s;
    // The quotes must come out escaped in the JSON.
    s.target_name = "Boss \"X\"";
    s.target_mode = "bossTargets";
    s.battle_time = 65000;
    s.boss_hp = 250;
    s.boss_max_hp = 1000;
    s.local_player_id = 2;
    auto a = analysis::new_dps_row(1, "Low", "검성");
    a.dps = 100;
    a.rdps = 120.5;
    a.amount = 6500;
    a.damage_contribution = 25;
    a.gs = 2100;
    auto b = analysis::new_dps_row(2, "High", "");
    b.dps = 300;
    b.amount = 19500;
    b.damage_contribution = 75;
    b.healing = 40;
    // JSON has no NaN, so this must be written as null.
    b.hps = NAN;
    b.deaths = 1;
    b.cp = 77;
    s.map.emplace(1, a);
    s.map.emplace(2, b);
    return s;
}

TEST(ObsSnapshot, DocumentKeysSortedRowsByDps) {
    store::AccountResourcesSnapshot resources;
    resources.odyle = store::ResourceReading{120, 30, 150, 840};
    resources.tickets["invasion"] = store::ResourceReading{1, 0, 3, 5};
    // An unrelated ticket kind, which must not appear in the document.
    resources.tickets["other"] = store::ResourceReading{9, 9, 9, 9};
    EXPECT_EQ(build_obs_snapshot_text(two_player_fight(), Display{}, 45u, resources),
              R"({"bossDead":false,"bossHp":250,"bossMaxHp":1000,"display":{"descending":true,"limit":8,)"
              R"("mode":"rdps","pinOwn":false,"rowHeight":36,"stat":"gs"},"durationMs":65000,)"
              R"("invasion":{"base":1,"bonus":0,"cap":5,"total":3},"odyle":{"base":120,"bonus":30,"cap":840,)"
              R"("total":150},"pingMs":45.0,"rows":[{"cp":77,"damage":19500.0,"deaths":1,"dps":300.0,"gs":0,)"
              R"("healing":40.0,"hps":null,"id":2,"job":"","nickname":"High","own":true,"percent":75.0,)"
              R"("rdps":0.0},{"cp":0,"damage":6500.0,"deaths":0,"dps":100.0,"gs":2100,"healing":0.0,"hps":0.0,)"
              R"("id":1,"job":"검성","nickname":"Low","own":false,"percent":25.0,"rdps":120.5}],)"
              R"("target":"Boss \"X\"","targetMode":"bossTargets","totalDamage":26000.0})");
}

// Missing ping and resources are written as null, so their keys stay present. A boss HP of -1
// doesn't count as dead.
TEST(ObsSnapshot, EmptyMeterWithoutPingOrResources) {
    analysis::DpsSnapshot s;
    EXPECT_EQ(build_obs_snapshot_text(s, Display{}, std::nullopt, {}),
              R"({"bossDead":false,"bossHp":-1,"bossMaxHp":0,"display":{"descending":true,"limit":8,)"
              R"("mode":"rdps","pinOwn":false,"rowHeight":36,"stat":"gs"},"durationMs":0,"invasion":null,)"
              R"("odyle":null,"pingMs":null,"rows":[],"target":"","targetMode":"bossTargets","totalDamage":0.0})");
}

TEST(ObsSnapshot, RefreshOnlyWhileServingAndOutsidePvp) {
    ObsSourceState obs;
    auto fight = two_player_fight();
    refresh_obs_snapshot(obs, fight, nullptr, nullptr);
    EXPECT_EQ(*obs.snapshot->copy(), "{}");  // no server

    ASSERT_TRUE(set_obs_source_enabled(obs, true));
    refresh_obs_snapshot(obs, fight, nullptr, nullptr);
    // Keeps its own copy of the text to compare with after the next refresh.
    const std::string served = *obs.snapshot->copy();
    EXPECT_TRUE(served.starts_with(R"({"bossDead":false,"bossHp":250,)")) << served;

    fight.target_mode = "pvpTargets";
    // Without a changed name, a refresh that did write would go unnoticed if the text came out the
    // same.
    fight.target_name = "changed";
    refresh_obs_snapshot(obs, fight, nullptr, nullptr);
    EXPECT_EQ(*obs.snapshot->copy(), served);

    // New options reach the document with the next refresh.
    {
        // The inner block releases the lock before the refresh below reads the options.
        std::unique_lock lock(obs.display_lock);
        obs.display.mode = "hps";
    }
    fight.target_mode = "allTargets";
    refresh_obs_snapshot(obs, fight, nullptr, nullptr);
    EXPECT_NE(obs.snapshot->copy()->find(R"("mode":"hps")"), std::string::npos);
    ASSERT_TRUE(set_obs_source_enabled(obs, false));
}

TEST(ObsSnapshot, DisplayNormalisation) {
    // An unknown mode, which includes the upper-case DPS, becomes rdps, and an empty stat becomes
    // gs. The row limit is held to 5 to 30 and the row height to 20 to 60, so 0 and 10 become 5
    // and 20, and 100 and 100 become 30 and 60. The last case is already valid and must come back
    // unchanged.
    const struct {
        Display in;
        Display out;
    } cases[] = {
        {{"DPS", "", 0, true, false, 10}, {"rdps", "gs", 5, true, false, 20}},
        {{"hps", "none", 100, false, true, 100}, {"hps", "none", 30, false, true, 60}},
        {{"dps", "cp", 12, false, true, 36}, {"dps", "cp", 12, false, true, 36}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_display(c.in), c.out) << c.in.mode;
}

}  // namespace
}  // namespace publish
