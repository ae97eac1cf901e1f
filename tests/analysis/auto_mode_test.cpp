/*
 * Drives the automatic mode choice one pass at a time and checks the mode, target and encounter
 * start it leaves in the calculator. A test fills the store and a table of hits, and step() packs
 * them into a PassState for run_automatic_step. The calculator lives across steps, so a second
 * step sees the mode, map and encounter start left by the first, and several tests depend on that
 * carry-over. Log lines are counted as well, because they tell a change of state from a pass that
 * confirmed the old one.
 */
#include "analysis/auto_mode.h"

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "logging/logger.h"
#include "scope_fixture.h"

namespace analysis {
namespace {

using fixture::add_hits;
using store::EntityId;

constexpr uint32_t kWorldMap = 1;
constexpr uint32_t kPveMap = 50;
constexpr uint32_t kArenaMap = 60;

class AutoMode : public ::testing::Test {
protected:
    AutoMode() {
        calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        // Zero means that the user has chosen no mode, which leaves the choice to the automatic
        // step.
        calc->override_mode = 0;
        data().local_player_id = kLocal;
    }
    store::DataStorage& data() { return calc->store->data; }
    // One automatic step over `scope` in map `map` entered at `entered`.
    void step(const ScopeTable& scope, uint32_t map = 0, int64_t entered = 0) {
        PassState pass;
        pass.rdps = true;
        pass.scope = scope;
        pass.names = names;
        pass.scan = scan;
        // The map goes in after the copy of scan, which would otherwise overwrite it.
        pass.scan.map_id = map;
        pass.scan.map_entered = entered;
        run_automatic_step(*calc, pass);
    }
    uint8_t mode() const { return static_cast<uint8_t>(calc->chosen_mode & 0xFF); }

    std::unique_ptr<DpsCalculator> calc;
    NameTable names{{kLocal, "Me"}};
    OtherPlayerScan scan;
};

constexpr uint8_t kBossMode = 1, kAllMode = 5, kTrainMode = 6, kPvpMode = 7;

TEST_F(AutoMode, ArenaEntryGivesPvpAtOnce) {
    logging::LogCapture log;
    step({}, kArenaMap, 5000);
    EXPECT_EQ(mode(), kPvpMode);
    EXPECT_EQ(calc->encounter_start, 5000);
    EXPECT_EQ(calc->last_map_id, kArenaMap);
    EXPECT_EQ(log.matching("[AUTO_LOCATION] map=60 entered=5000 kind=Some(Arena)").size(), 1u);
    EXPECT_EQ(log.matching("[AUTO_MODE] previous=allTargets next=pvpTargets target=0 since=Some(5000)").size(), 1u);
    step({}, kArenaMap, 5000);
    EXPECT_EQ(log.matching("[AUTO_").size(), 2u);  // nothing changed, nothing logged
}

TEST_F(AutoMode, DummyBossAndTrashDecideTheMode) {
    data().mob_codes = {{500, 2400032}, {200, 2000200}};
    data().bosses = {100};
    ScopeTable dummy;
    add_hits(dummy, 500, kLocal, 10, {1000});
    step(dummy);
    EXPECT_EQ(mode(), kTrainMode);

    // A boss and trash hit at the same time: the boss wins the tie.
    ScopeTable both;
    add_hits(both, 100, kLocal, 10, {5000});
    add_hits(both, 200, kLocal, 10, {5000});
    step(both);
    EXPECT_EQ(mode(), kBossMode);
    EXPECT_EQ(calc->auto_target_id, 100u);

    // Trash later, while the boss was hit within two minutes: still the boss.
    ScopeTable later = both;
    // The boss was last hit at 5000, so the gap is 115000 ms and the boss keeps the target.
    add_hits(later, 200, kLocal, 10, {120'000});
    step(later);
    EXPECT_EQ(mode(), kBossMode);
    EXPECT_EQ(calc->auto_target_id, 100u);

    // Two minutes and one more: the trash.
    ScopeTable much_later = both;
    // 125001 - 5000 is 120001 ms, just past the limit. No boss is aimed at any more, so the target
    // id goes back to 0.
    add_hits(much_later, 200, kLocal, 10, {125'001});
    step(much_later);
    EXPECT_EQ(mode(), kAllMode);
    EXPECT_EQ(calc->auto_target_id, 0u);
}

TEST_F(AutoMode, GameSelectedBossWinsWithinFiveSeconds) {
    data().bosses = {100, 200};
    // The local player hits both bosses, 200 last. A gap of 3000 ms leaves the selected 100 in
    // place, while 6000 ms hands the target to 200.
    for (auto [gap, selected, expected] : {std::tuple{3000, 100u, 100u}, std::tuple{6000, 100u, 200u}}) {
        data().main_target = selected;
        ScopeTable scope;
        add_hits(scope, 100, kLocal, 10, {50'000});
        add_hits(scope, 200, kLocal, 10, {50'000 + gap});
        step(scope);
        EXPECT_EQ(calc->auto_target_id, expected) << gap;
    }
}

TEST_F(AutoMode, OtherPlayersHitNearbyGivePvpOutsideInstances) {
    data().players = {30};
    names[30] = "Enemy";
    scan.seen = true;
    scan.seen_ms = 10'000;
    ScopeTable scope;
    add_hits(scope, 30, kLocal, 10, {12'000});
    step(scope, kWorldMap, 1000);
    EXPECT_EQ(mode(), kPvpMode);

    // The same in an instance is plain combat.
    step(scope, kPveMap, 1000);
    EXPECT_EQ(mode(), kAllMode);
}

TEST_F(AutoMode, EncounterRestartsAfterAPauseOverThirtySeconds) {
    data().mob_codes = {{200, 2000200}};
    struct Case {
        int64_t next_hit;
        size_t lines;
    };
    // The limit itself does not restart: 80000 - 50000 is exactly 30000 ms and keeps the start,
    // while 80001 moves the start to the new hit.
    for (const Case& c : {Case{80'000, 0}, Case{80'001, 1}}) {
        // A new calculator over the same store drops the mode and encounter start of the previous
        // case.
        calc = new_dps_calculator(calc->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        calc->override_mode = 0;
        ScopeTable first;
        add_hits(first, 200, kLocal, 10, {50'000});
        step(first);
        ASSERT_EQ(mode(), kAllMode);
        EXPECT_EQ(calc->encounter_start, 50'000);
        logging::LogCapture log;
        ScopeTable second = first;
        add_hits(second, 200, kLocal, 10, {c.next_hit});
        step(second);
        EXPECT_EQ(log.matching("[AUTO_ENCOUNTER] mode=allTargets").size(), c.lines) << c.next_hit;
        EXPECT_EQ(calc->encounter_start, c.lines ? std::optional<int64_t>(c.next_hit) : 50'000) << c.next_hit;
    }
}

TEST_F(AutoMode, WithoutALocalPlayerOrAHitAllTargetsWithoutAStart) {
    data().local_player_id.reset();
    ScopeTable scope;
    add_hits(scope, 200, 20, 10, {1000});
    step(scope);
    EXPECT_EQ(mode(), kAllMode);
    EXPECT_FALSE(calc->encounter_start);
    // The fifth argument is an exclusive lower bound: the hit at 1000 passes 999 but not 1000. The
    // sixth rules out hits before it, so 1001 leaves nothing.
    EXPECT_EQ(earliest_friendly_hit(scope, {200}, {20}, {}, 999, 0), 1000);
    EXPECT_FALSE(earliest_friendly_hit(scope, {200}, {20}, {}, 1000, 0));
    EXPECT_FALSE(earliest_friendly_hit(scope, {200}, {20}, {}, 0, 1001));
}

}  // namespace
}  // namespace analysis
