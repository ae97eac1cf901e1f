/*
 * Takes fights from a store filled by hand to finished DPS rows, then checks the last assembly
 * step and the world boss grouping on their own. The fixture builds a calculator over a fresh
 * store, boss_fight fills that store, and compute_dps_snapshot runs after changes that changed()
 * has announced. The credit test hands a PassState straight to assemble_snapshot, and the grouping
 * test needs just a store and rows.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "analysis/dps_calculator.h"
#include "analysis/world_boss_groups.h"
#include "logging/logger.h"
#include "scope_fixture.h"

namespace analysis {
namespace {

using fixture::add_hits;
using store::EntityId;

constexpr EntityId kAlly = 20;
constexpr EntityId kAssemblyBoss = 100;

class SnapshotAssembly : public ::testing::Test {
protected:
    SnapshotAssembly() {
        auto npc = std::make_shared<store::NpcNameTable>();
        // This code must match the one boss_fight gives the boss; the pair turns entity 100 into
        // the target name "Golem".
        npc->npcs[2000100] = {"Golem", true};
        calc = new_dps_calculator(store::new_data_storage(), nullptr, npc, nullptr);
        calc->override_mode = static_cast<uint8_t>(TargetMode::BossTargets);
    }
    store::DataStorage& data() { return calc->store->data; }
    // Call this after editing the store and before the next compute: while the generation stands
    // still, a repeated compute can answer Shortcut with the earlier view.
    void changed() { data().damage_generation.fetch_add(1); }

    // A party of two on a boss: the local player (600 itself, 400 by its
    // summon) and a healer (1000), over 10 s.
    void boss_fight() {
        auto& s = data();
        s.local_player_id = kLocal;
        s.nicknames = {{kLocal, "Me"}, {kAlly, "Ally"}};
        s.summon_owner = {{kSummon, kLocal}};
        s.summons = {kSummon};
        s.bosses = {kAssemblyBoss};
        s.mob_codes = {{kAssemblyBoss, 2000100}};
        // add_hits splits its damage evenly over the times, here 300 at each. The earliest and
        // latest hits, 10,000 and 20,000, give the battle time of 10,000 ms. The summon's 400
        // counts for its owner through summon_owner, so the local row ends at 600 + 400 = 1000.
        add_hits(s.target_fights, kAssemblyBoss, kLocal, 600, {10'000, 20'000});
        add_hits(s.target_fights, kAssemblyBoss, kSummon, 400, {15'000}, 16001200);
        add_hits(s.target_fights, kAssemblyBoss, kAlly, 1000, {12'000, 18'000}, 17010000);
        auto& actors = s.target_fights[kAssemblyBoss].actors.edit();
        actors[kLocal].class_index = 0;
        actors[kAlly].class_index = 5;
        actors[kAlly].self_healing = 50;
        actors[kAlly].other_healing = 150;
        actors[kAlly].heal_amount = 200;
        actors[kAlly].heal_hits = 2;
        changed();
    }

    std::unique_ptr<DpsCalculator> calc;
};

TEST_F(SnapshotAssembly, BossFightFromStoreToRows) {
    boss_fight();
    DpsSnapshot snapshot;
    ASSERT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    data().deaths[kAlly] = {15'000, 16'000};
    changed();
    ASSERT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);

    EXPECT_EQ(snapshot.target_name, "Golem");
    EXPECT_EQ(snapshot.target_id, static_cast<int32_t>(kAssemblyBoss));
    EXPECT_EQ(snapshot.all_target_ids, (std::vector<int32_t>{100}));
    EXPECT_EQ(snapshot.battle_time, 10'000);
    ASSERT_EQ(snapshot.map.size(), 2u);
    const DpsRow& me = snapshot.map.at(kLocal);
    const DpsRow& ally = snapshot.map.at(kAlly);
    EXPECT_EQ(me.nickname, "Me");
    EXPECT_EQ(me.job, "검성");
    EXPECT_EQ(me.amount, 1000);
    // 1000 damage over 10 s. The healer's 200 over the same time gives the hps of 20 below.
    EXPECT_DOUBLE_EQ(me.dps, 100);
    EXPECT_DOUBLE_EQ(me.rdps, 100);
    EXPECT_EQ(me.actor_id, static_cast<int32_t>(kLocal));
    EXPECT_EQ(ally.job, "치유성");
    EXPECT_DOUBLE_EQ(ally.healing, 200);
    EXPECT_DOUBLE_EQ(ally.hps, 20);
    EXPECT_DOUBLE_EQ(ally.healing_percent, 100);
    EXPECT_DOUBLE_EQ(me.healing_percent, 0);
    EXPECT_EQ(ally.deaths, 2u);
    EXPECT_DOUBLE_EQ(me.damage_contribution + ally.damage_contribution, 100);
    EXPECT_EQ(calc->last_snapshot, snapshot);
    EXPECT_TRUE(calc->boss_snapshots.contains(kAssemblyBoss));
    EXPECT_EQ(data().current_target_id, kAssemblyBoss);

    // Nothing moved: the shortcut answers the same view.
    DpsSnapshot again;
    EXPECT_EQ(compute_dps_snapshot(again, *calc), PassKind::Shortcut);
    EXPECT_EQ(again, snapshot);
}

TEST_F(SnapshotAssembly, KilledBossKeepsItsRowsAndOtherEmptyViewsLogOnce) {
    boss_fight();
    DpsSnapshot snapshot;
    compute_dps_snapshot(snapshot, *calc);
    ASSERT_EQ(snapshot.map.size(), 2u);

    // The boss dies and leaves the scope's selection.
    data().dead.insert(kAssemblyBoss);
    changed();
    logging::LogCapture log;
    compute_dps_snapshot(snapshot, *calc);
    EXPECT_EQ(snapshot.target_id, static_cast<int32_t>(kAssemblyBoss));
    EXPECT_TRUE(snapshot.boss_dead);
    EXPECT_EQ(snapshot.map.size(), 2u);

    // A mode with no target: the view empties, logged once.
    calc->override_mode = static_cast<uint8_t>(TargetMode::TrainTargets);
    changed();
    compute_dps_snapshot(snapshot, *calc);
    EXPECT_TRUE(snapshot.map.empty());
    // Without this bump the single log line could be owed to a shortcut instead of to the empty
    // view being logged once.
    changed();
    compute_dps_snapshot(snapshot, *calc);
    EXPECT_TRUE(snapshot.map.empty());
    EXPECT_EQ(log.matching("[COMBAT_DISPLAY_EMPTY] reason=no_selected_targets last_boss=100").size(), 1u);
}

TEST_F(SnapshotAssembly, RatesCreditAndTheScopeMemberFilter) {
    PassState pass;
    pass.mode = static_cast<uint8_t>(TargetMode::MostDamage);
    pass.rdps = true;
    pass.names = {{30, "Buffer"}, {31, "Ghost"}};
    data().class_by_entity[30] = 7;
    pass.rows.rows.emplace(1, new_dps_row(1, "A", ""));
    pass.rows.rows.at(1).amount = 100;
    pass.rows.total_damage = 100;
    // Each pair holds credit gained, then credit given away. Actor 1 comes to 100 - 150 = -50,
    // which is held at 0. Actor 30 gains 40 and gets a row without damage. Actor 31 has a name but
    // no credit, and 32 has credit but no name, so neither gets a row.
    pass.credit = {{1, {0, 150}}, {30, {40, 0}}, {31, {0, 0}}, {32, {10, 0}}};
    struct Case {
        int64_t battle;
        double dps;
    };
    // A battle shorter than a second counts as one second, so 0, 500 and 1000 ms all give 100; at
    // 1001 ms the real length applies, about 99.9.
    for (const Case& c : {Case{0, 100}, Case{500, 100}, Case{1000, 100}, Case{1001, 100'000.0 / 1001}}) {
        PassState copy = pass;
        copy.battle_time = c.battle;
        DpsSnapshot snapshot;
        assemble_snapshot(*calc, copy, snapshot);
        EXPECT_DOUBLE_EQ(snapshot.map.at(1).dps, c.dps) << c.battle;
    }
    DpsSnapshot snapshot;
    PassState whole = pass;
    assemble_snapshot(*calc, whole, snapshot);
    EXPECT_EQ(snapshot.map.at(1).rdps, 0);  // reduced past its amount
    EXPECT_EQ(snapshot.map.at(1).job, "Unknown");
    ASSERT_TRUE(snapshot.map.contains(30));  // a buffer without damage
    EXPECT_EQ(snapshot.map.at(30).job, "호법성");
    EXPECT_GT(snapshot.map.at(30).rdps, 0);
    EXPECT_EQ(snapshot.map.at(30).amount, 0);
    EXPECT_FALSE(snapshot.map.contains(31));
    EXPECT_FALSE(snapshot.map.contains(32));  // no nickname

    // Actor 30 had a row above through its credit; with just 1 in the member set, credit alone no
    // longer brings it in.
    pass.tables.scope_members = IdSet{1};
    DpsSnapshot filtered;
    assemble_snapshot(*calc, pass, filtered);
    EXPECT_EQ(filtered.map.size(), 1u);
}

TEST(WorldBossGroups, PartiesMatchRowsByNameOrForceMember) {
    auto store = store::new_data_storage();
    std::unordered_map<uint32_t, DpsRow> rows;
    auto add = [&](uint32_t id, std::string name, uint16_t server) {
        rows[id] = new_dps_row(static_cast<int32_t>(id), std::move(name), "x");
        rows[id].server_id = server;
    };
    add(1, "A", 2001);
    add(2, "B", 2001);
    add(3, "Twin", 2001);
    add(4, "Twin", 2002);
    // The second value becomes the group key "7". "Nobody" has no row, so members holds two ids
    // while member_count stays at the roster's 3. Party 8 gives no group because "Twin" fits rows
    // 3 and 4, and party 9 because none of its names has a row.
    store->data.party_rosters.push_back({0, 7, {"A", "B", "Nobody"}});
    store->data.party_rosters.push_back({0, 8, {"Twin"}});  // ambiguous by name
    store->data.party_rosters.push_back({0, 9, {"Nobody"}});
    auto groups = build_world_boss_groups(*store, rows);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].key, "7");
    EXPECT_EQ(groups[0].members, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(groups[0].member_count, 3u);
    EXPECT_FALSE(groups[0].force_key);
    EXPECT_EQ(groups[0].party_number, 0);
}

}  // namespace
}  // namespace analysis
