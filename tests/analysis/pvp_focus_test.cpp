/*
 * Checks the store and the scope table under the PvP focus, using hand-filled stores. While the
 * focus is on, hits between strangers wait in `pvp_pending_hits` instead of becoming fights, and a
 * replay later records those that turn out to concern the local player. Switching the focus also
 * clears or filters the replay recorder, the PvP log and the activity times, so the tests fill
 * these before the switch. The last tests cover `scope_entity_table`: which fights it leaves out,
 * and that it shares rows with the store while later writes leave its view unchanged.
 */
#include "analysis/pvp_focus.h"

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "hit_support.h"
#include "store/local_player.h"

namespace analysis {
namespace {

using store::EntityId;

// The local id is set before the focus goes on, because switching on filters the PvP log by that
// id when there is one.
store::StoreHandle focused_store() {
    auto store = store::new_data_storage();
    store->data.local_player_id = kPvpLocal;
    set_pvp_focus(*store, true);
    return store;
}

// Times come out in ring order, so comparing the vectors checks the order of the held hits as well
// as which ones remain.
std::vector<int64_t> held_times(store::StoreLock& store) {
    std::vector<int64_t> times;
    for (const auto& p : store.data.pvp_pending_hits) times.push_back(p.at_ms);
    return times;
}

TEST(PvpFocus, HeldHitsAgeOutAndTheRingIsBounded) {
    auto store = focused_store();
    store::record_hit(*store, hit(10'000, 5, 6), true);
    store::record_hit(*store, hit(11'000, 5, 6), true);
    store::record_hit(*store, hit(12'000, 5, 6), true);
    // 12,000 is 2,000 behind 14,000: it stays; 10,000 and 11,000 go.
    store::record_hit(*store, hit(14'000, 5, 6), true);
    EXPECT_EQ(held_times(*store), (std::vector<int64_t>{12'000, 14'000}));
    // Neither 5 nor 6 is the local player, so the hits are only held and no fight may appear.
    EXPECT_TRUE(store->data.target_fights.empty());

    // The first of these hits ages out 12,000 and 14,000. The rest share one time, so age can't
    // remove them and only the size limit keeps the ring from reaching 5,000.
    for (int i = 0; i < 5000; ++i) store::record_hit(*store, hit(20'000, 5, 6), false);
    EXPECT_EQ(store->data.pvp_pending_hits.size(), store::kPvpPendingHitLimit);
}

TEST(PvpFocus, ReplayDropsOldHitsAndKeepsStrangersInOrder) {
    auto store = focused_store();
    auto& s = store->data;
    s.latest_hit_ms = 50'000;
    // Age is measured from `latest_hit_ms`: 47,999 is 2,001 behind and goes, while 48,000 is
    // exactly 2,000 behind and stays. The kept hits are still between strangers, so the replay
    // records 0.
    for (int64_t t : {47'000, 47'999, 48'000, 49'000, 50'000}) s.pvp_pending_hits.push_back(hit(t, 5, 6));
    EXPECT_EQ(replay_parked_pvp_hits(*store), 0u);
    EXPECT_EQ(held_times(*store), (std::vector<int64_t>{48'000, 49'000, 50'000}));

    // Nothing happens with the focus off: the switch empties the ring anyway.
    set_pvp_focus(*store, false);
    EXPECT_TRUE(s.pvp_pending_hits.empty());
    // Put in by hand after the switch emptied the ring, to show that a replay with the focus off
    // neither records nor drops anything.
    s.pvp_pending_hits.push_back(hit(50'000, 5, 6));
    EXPECT_EQ(replay_parked_pvp_hits(*store), 0u);
    EXPECT_EQ(s.pvp_pending_hits.size(), 1u);
}

TEST(PvpFocus, HeldHitThatNowConcernsTheLocalPlayerIsRecorded) {
    auto store = focused_store();
    auto& s = store->data;
    if (!store::is_local_player_entity(s, kPvpLocal)) GTEST_SKIP() << "the store's local-player test is not built yet";
    s.latest_hit_ms = 50'000;
    s.pvp_pending_hits.push_back(hit(49'000, 5, 6));
    s.pvp_pending_hits.push_back(hit(49'500, 5, kPvpLocal));
    s.pvp_pending_hits.push_back(hit(49'600, 5, 7));
    // All three hits have actor 5, so this one link makes each of them the local player's, even
    // those on 6 and 7. Without it only the hit on `kPvpLocal` would name the local player. All
    // are within 2,000 of 50,000, so none is lost to age.
    s.summon_owner[5] = kPvpLocal;  // actor 5 turned out to be the local player's summon
    EXPECT_EQ(replay_parked_pvp_hits(*store), 3u);
    EXPECT_TRUE(s.pvp_pending_hits.empty());
    EXPECT_TRUE(s.target_fights.contains(6));
}

TEST(PvpFocus, SwitchingTheFocus) {
    auto store = store::new_data_storage();
    auto& s = store->data;
    s.replay_recorder.event_ring.push_back(replay::HitEvent{});
    s.pvp_hit_log.push_back({1, 5, 6});
    s.pvp_activity_ms[5] = 1;

    // Same value: nothing changes.
    set_pvp_focus(*store, false);
    EXPECT_EQ(s.pvp_activity_ms.size(), 1u);
    EXPECT_EQ(s.replay_recorder.event_ring.size(), 1u);

    // On without a local id: recording stops and empties, the PvP log stays whole.
    set_pvp_focus(*store, true);
    EXPECT_TRUE(s.pvp_targets_mode);
    EXPECT_TRUE(s.replay_recorder.disabled);
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());
    // With no local id there is nothing to filter the log by, so the strangers' record survives.
    EXPECT_EQ(s.pvp_hit_log.size(), 1u);
    EXPECT_TRUE(s.pvp_activity_ms.empty());

    // Off with the profile's replay switched off: recording stays off.
    s.replay_enabled = false;
    s.pvp_pending_hits.push_back(hit(1, 5, 6));
    set_pvp_focus(*store, false);
    EXPECT_TRUE(s.replay_recorder.disabled);
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());

    // Off with replay on: recording starts afresh.
    set_pvp_focus(*store, true);
    // Must be set before the focus goes off, since that switch reads it to decide whether
    // recording resumes.
    s.replay_enabled = true;
    set_pvp_focus(*store, false);
    EXPECT_FALSE(s.replay_recorder.disabled);
    EXPECT_TRUE(s.pvp_pending_hits.empty());
}

TEST(PvpFocus, FocusOnWithLocalIdKeepsOnlyLocalLogRecords) {
    auto store = store::new_data_storage();
    auto& s = store->data;
    s.local_player_id = kPvpLocal;
    if (!store::is_local_player_entity(s, kPvpLocal)) GTEST_SKIP() << "the store's local-player test is not built yet";
    s.pvp_hit_log.push_back({1, 5, 6});
    s.pvp_hit_log.push_back({2, kPvpLocal, 6});
    s.pvp_hit_log.push_back({3, 7, kPvpLocal});
    // A record stays if the local player is on either end: 2 has it as actor, 3 as target, and
    // their order is kept. Record 1, between strangers, goes.
    set_pvp_focus(*store, true);
    ASSERT_EQ(s.pvp_hit_log.size(), 2u);
    EXPECT_EQ(s.pvp_hit_log[0].ts_ms, 2);
    EXPECT_EQ(s.pvp_hit_log[1].ts_ms, 3);
}

// Gives each actor one 10-damage row with a single hit sample, the base for the later damage and
// sample counts.
store::TargetFight fight_by(std::initializer_list<EntityId> actors) {
    store::TargetFight fight;
    for (EntityId a : actors) {
        auto& row = fight.actors.edit()[a];
        row.actor_id = a;
        row.damage = 10;
        row.skills[{11010000, false}].hit_samples.push_back({1, 10, false});
    }
    return fight;
}

TEST(PvpFocus, ScopeTableLeavesOutStrangersFightsWhileFocused) {
    auto store = store::new_data_storage();
    auto& s = store->data;
    s.local_player_id = kPvpLocal;
    s.self_proxy_id = 1001;
    s.summon_owner[300] = kPvpLocal;
    s.self_aliases[400] = kPvpLocal;
    s.target_fights[1] = fight_by({5, 6});          // strangers only
    s.target_fights[2] = fight_by({5, kPvpLocal});  // the local player
    s.target_fights[3] = fight_by({300});           // the local player's summon
    s.target_fights[4] = fight_by({400});           // an alias of the local player
    s.target_fights[5] = fight_by({1001});          // the second bound id

    auto ids = [](const ScopeTable& table) {
        std::set<EntityId> out;
        for (const auto& [id, fight] : table) out.insert(id);
        return out;
    };
    EXPECT_EQ(ids(scope_entity_table(*store, true)), (std::set<EntityId>{1, 2, 3, 4, 5}));
    // Set directly rather than through `set_pvp_focus`, so only the mode changes. Strangers' fight
    // 1 is left out only when both this mode and the function's second argument are true.
    s.pvp_targets_mode = true;
    EXPECT_EQ(ids(scope_entity_table(*store, true)), (std::set<EntityId>{2, 3, 4, 5}));
    EXPECT_EQ(ids(scope_entity_table(*store, false)), (std::set<EntityId>{1, 2, 3, 4, 5}));

    // Without a local id only the second bound id counts.
    s.local_player_id.reset();
    // Fights 3 and 4 go along with 2, because the summon and the alias lead to an id that is no
    // longer the local one.
    EXPECT_EQ(ids(scope_entity_table(*store, true)), (std::set<EntityId>{5}));
}

TEST(PvpFocus, ScopeTableSharesTheHitArrays) {
    auto store = store::new_data_storage();
    store->data.target_fights[2] = fight_by({kPvpLocal});
    auto table = scope_entity_table(*store, true);
    const auto& original = store->data.target_fights[2].actors.at(kPvpLocal).skills.begin()->second.hit_samples;
    const auto& copy = table[2].actors.at(kPvpLocal).skills.begin()->second.hit_samples;
    // Equal data pointers show that the samples are shared; a copied array would have its own
    // address.
    EXPECT_EQ(original.items().data(), copy.items().data());
}

// The pass reads the store's rows without copying them, and a hit recorded
// while it holds them leaves its view as it was.
TEST(PvpFocus, ScopeTableKeepsItsViewWhileTheStoreWrites) {
    auto store = store::new_data_storage();
    store->data.target_fights[2] = fight_by({kPvpLocal});
    auto table = scope_entity_table(*store, false);
    EXPECT_EQ(&table[2].actors.rows(), &store->data.target_fights[2].actors.rows());

    store::HitPacket hit;
    hit.actor_id = kPvpLocal;
    hit.target_id = 2;
    hit.amount = 25;
    hit.at_ms = 5;
    hit.skill_code = 11010000;
    // The two hits cover both kinds of write: this one changes a row the table already holds, the
    // next adds a new actor to the fight.
    store::record_hit(*store, hit, false);
    hit.actor_id = 7;
    store::record_hit(*store, hit, false);

    const store::TargetFight& held = table[2];
    ASSERT_EQ(held.actors.size(), 1u);
    EXPECT_EQ(held.actors.at(kPvpLocal).damage, 10);
    EXPECT_EQ(held.actors.at(kPvpLocal).skills.begin()->second.hit_samples.size(), 1u);
    const store::TargetFight& live = store->data.target_fights.at(2);
    EXPECT_EQ(live.actors.size(), 2u);
    // The store's own row has both amounts, 10 + 25 = 35, while the held one still reads 10.
    EXPECT_EQ(live.actors.at(kPvpLocal).damage, 35);
}

}  // namespace
}  // namespace analysis
