/*
 * Checks how select_boss_targets picks the primary target and the list of ids counted with it. The
 * fixture holds the inputs as members, so a test can change the hits, the store or the calculator
 * and call select() again. The calculator carries state between those calls: the stale bosses
 * already logged, the last boss and the last snapshot bear on a later selection or on its log.
 */
#include "analysis/boss_targets.h"

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "logging/logger.h"
#include "scope_fixture.h"

namespace analysis {
namespace {

using fixture::add_hits;
using store::EntityId;


class BossTargets : public ::testing::Test {
protected:
    BossTargets() {
        auto npc = std::make_shared<store::NpcNameTable>();
        npc->field_boss_codes.insert(kWorldBossCode);
        npc->npcs[3000001] = {"Stone Golem", true};
        calc = new_dps_calculator(store::new_data_storage(), nullptr, npc, nullptr);
        calc->override_mode = static_cast<uint8_t>(TargetMode::BossTargets);
        data().local_player_id = kLocal;
    }
    store::DataStorage& data() { return calc->store->data; }
    TargetSelection select() { return select_boss_targets(*calc, scope, names, owners); }

    std::unique_ptr<DpsCalculator> calc;
    ScopeTable scope;
    NameTable names;
    OwnerMap owners;
};

TEST_F(BossTargets, OwnLatestHitWinsUnlessTheGameSelectedBossIsClose) {
    data().bosses = {100, 200};
    struct Case {
        int64_t gap_ms;
        std::optional<EntityId> game_selected;
        EntityId expected;
    };
    // The game's selection holds up to and including a gap of 5000 ms: with hits at 50000 and
    // 55000 the selected 100 stays, and at 55001 the later hit wins.
    const Case cases[] = {
        {3000, std::nullopt, 200}, {3000, 100, 100}, {5000, 100, 100},
        {5001, 100, 200},          {6000, 100, 200}, {3000, 200, 200},
    };
    for (const Case& c : cases) {
        scope.clear();
        add_hits(scope, 100, kLocal, 10, {50'000});
        add_hits(scope, 200, kLocal, 10, {50'000 + c.gap_ms});
        data().main_target = c.game_selected;
        auto selection = select();
        EXPECT_EQ(selection.primary, c.expected) << c.gap_ms;
        EXPECT_EQ(selection.target_ids, (std::vector<EntityId>{c.expected}));
    }
}

TEST_F(BossTargets, StaleBossIsLoggedOnceWhileItStaysStale) {
    data().bosses = {100, 200};
    add_hits(scope, 100, kOther, 10, {10'000});
    // The newest hit serves as the clock: 140000 - 10000 gives the idle time of 130000 ms in the
    // line below.
    add_hits(scope, 200, kLocal, 10, {140'000});
    logging::LogCapture log;
    EXPECT_EQ(select().primary, 200u);
    EXPECT_EQ(select().primary, 200u);
    const std::string line =
        "[STALE_BOSS] tid=100 skipped as current target — idle 130000ms > 120000ms (leftover from a previous "
        "zone/instance)";
    EXPECT_EQ(log.matching(line).size(), 1u);

    // Active again, then stale again: a second line.
    add_hits(scope, 100, kOther, 10, {139'000});
    select();
    EXPECT_FALSE(calc->reported_stale_bosses.contains(100));
    add_hits(scope, 200, kLocal, 10, {270'000});
    select();
    EXPECT_EQ(log.matching("[STALE_BOSS] tid=100").size(), 2u);
}

TEST_F(BossTargets, DeadOrZeroHpBossesAreNoCandidatesButAKilledBossStays) {
    data().bosses = {100, 200};
    add_hits(scope, 100, kLocal, 10, {1000});
    add_hits(scope, 200, kLocal, 10, {2000});
    // A reading of zero puts 200 out, though it was hit later. A negative value counts as no
    // reading.
    data().current_hp[200] = 0;
    data().current_hp[100] = -1;
    EXPECT_EQ(select().primary, 100u);  // no reading is no reason to pass over

    // With both bosses dead no candidate is left, and the last boss is kept, its name taken from
    // the snapshot with the same target id.
    data().dead = {100, 200};
    calc->last_boss_id = 100;
    calc->last_snapshot = DpsSnapshot{};
    calc->last_snapshot->target_id = 100;
    calc->last_snapshot->target_name = "Shown Name";
    auto kept = select();
    EXPECT_EQ(kept.primary, 100u);
    EXPECT_EQ(kept.name, "Shown Name");

    names[100] = "A Player";  // a named entity is no killed boss
    EXPECT_EQ(select().primary, 0u);
}

TEST_F(BossTargets, AutomaticModeConsidersOnlyItsTarget) {
    calc->override_mode = 0;
    calc->chosen_mode = static_cast<uint32_t>(TargetMode::BossTargets);
    calc->auto_target_id = 100;
    data().bosses = {100, 200};
    add_hits(scope, 100, kLocal, 10, {1000});
    add_hits(scope, 200, kLocal, 10, {2000});
    EXPECT_EQ(select().primary, 100u);
}

TEST_F(BossTargets, WithoutOwnHitsTheSustainedRecentFightWins) {
    data().bosses = {100, 200, 300};
    // The newest hit is at 41000. 100 was fought for 30000 ms and 200 for 6000 ms, so 100 wins
    // even though 200 was hit last.
    add_hits(scope, 100, kOther, 10, {10'000, 40'000});  // sustained, recent
    add_hits(scope, 200, kOther, 10, {35'000, 41'000});  // recent, short
    add_hits(scope, 300, kOther, 10, {1'000, 5'000});    // old
    EXPECT_EQ(select().primary, 100u);
    scope.erase(100);
    EXPECT_EQ(select().primary, 200u);  // no sustained one: the latest first hit among the recent
}

TEST_F(BossTargets, AddsShareAnAttackerAndTheFightSpan) {
    data().bosses = {100};
    data().mob_codes = {{100, 2000100}, {201, 2000201}, {202, 2000202}, {203, 2000203},
                        {204, 3000001}, {205, 2000205}};
    names[203] = "Named";
    add_hits(scope, 100, kLocal, 10, {10'000, 20'000});
    // Each target below differs from this one in a single point, and that point alone keeps it
    // out.
    add_hits(scope, 201, kLocal, 10, {15'000});   // an add
    add_hits(scope, 202, kOther, 10, {15'000});   // no shared attacker
    add_hits(scope, 203, kLocal, 10, {15'000});   // named
    add_hits(scope, 204, kLocal, 10, {15'000});   // a boss NPC code
    add_hits(scope, 205, kLocal, 10, {25'000});   // after the fight
    add_hits(scope, 206, kLocal, 10, {15'000});   // no mob code
    auto selection = select();
    std::sort(selection.target_ids.begin(), selection.target_ids.end());
    EXPECT_EQ(selection.target_ids, (std::vector<EntityId>{100, 201}));

    calc->boss_adds_enabled = 0;
    EXPECT_EQ(select().target_ids, (std::vector<EntityId>{100}));
    calc->boss_adds_enabled = 1;
    // A field boss code on the boss itself also stops the adds, even with the switch back on.
    data().mob_codes[100] = kWorldBossCode;
    EXPECT_EQ(select().target_ids, (std::vector<EntityId>{100}));
}

TEST_F(BossTargets, OtherModesFollowTheirRules) {
    // 100 has the larger damage and 101 the later hit, so the two modes must disagree.
    add_hits(scope, 100, kOther, 500, {1000});
    add_hits(scope, 101, kOther, 50, {2000});
    calc->override_mode = static_cast<uint8_t>(TargetMode::MostDamage);
    EXPECT_EQ(select().primary, 100u);
    calc->override_mode = static_cast<uint8_t>(TargetMode::MostRecent);
    EXPECT_EQ(select().primary, 101u);
    calc->override_mode = static_cast<uint8_t>(TargetMode::BossTargets);
    EXPECT_EQ(select().primary, 0u);  // no boss at all
}

}  // namespace
}  // namespace analysis
