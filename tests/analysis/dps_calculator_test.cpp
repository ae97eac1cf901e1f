/*
 * Runs the DPS calculator over small in-memory stores and checks the pass kind, the snapshot and
 * what a pass leaves in calculator and store. The first tests change single facts between passes,
 * to pin when a shortcut may replace a full pass. The later ones play scripted steps on a
 * calculator that keeps notes and compare it with a reference: a new calculator on the same store,
 * one that copies every fight, or one that builds the view in each pass. Ties between fights
 * follow seeded tables, so these tests avoid ties or align both passes in the hash-seed sequence.
 */
#include "analysis/dps_calculator.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "analysis/snapshot_json.h"
#include "hit_support.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/identities.h"
#include "store/local_player.h"
#include "store/registry.h"

namespace analysis {
namespace {

using store::EntityId;

// Makes a calculator over a new, empty store with an empty NPC name table. No other handle to the
// store is kept, so the tests reach it through calc->store.
std::unique_ptr<DpsCalculator> calculator() {
    return new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
}

TEST(DpsCalculator, StartStateOfAnEmptyStore) {
    auto calc = calculator();
    DpsSnapshot snapshot;
    // A value from an earlier use of the snapshot: the comparison with a newly built one below
    // fails unless the pass overwrites it.
    snapshot.target_name = "left over";
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);

    DpsSnapshot expected;
    // The mode name is the one field in which the result differs from a default-built snapshot. No
    // mode was set on the calculator, so this also pins the mode it starts in.
    expected.target_mode = "lastHitByMe";
    EXPECT_EQ(snapshot, expected);
    // Current HP uses -1 for a value the store does not have, which keeps it apart from a boss at
    // 0 HP. The maximum is 0 in the same case.
    EXPECT_EQ(snapshot.boss_hp, -1);
    EXPECT_EQ(snapshot.boss_max_hp, 0);
    EXPECT_FALSE(snapshot.local_player_id);
    EXPECT_FALSE(snapshot.pvp_activity_ms);
    EXPECT_TRUE(snapshot.map.empty());
    // The calculator keeps its own copy of what it returned, which is what a later shortcut has to
    // answer from.
    EXPECT_EQ(calc->last_snapshot, snapshot);
}

TEST(DpsCalculator, UnchangedStoreTakesTheShortcut) {
    auto calc = calculator();
    auto& store = *calc->store;
    store::record_hit(store, hit(1000, 10, 20), true);

    DpsSnapshot first, second, third;
    EXPECT_EQ(compute_dps_snapshot(first, *calc), PassKind::Full);
    EXPECT_EQ(compute_dps_snapshot(second, *calc), PassKind::Shortcut);
    // The second snapshot was empty before its pass, so equality shows that a shortcut fills in
    // the whole answer for the caller and does not leave the object as it was.
    EXPECT_EQ(first, second);

    // New damage, a new identity fact, or a forced pass each run in full.
    store::record_hit(store, hit(1100, 10, 20), true);
    EXPECT_EQ(compute_dps_snapshot(third, *calc), PassKind::Full);
    EXPECT_EQ(compute_dps_snapshot(third, *calc), PassKind::Shortcut);
    // No hit is recorded here, so the damage generation stays put and the full pass can come from
    // the identity generation alone.
    store.data.identity_generation += 1;
    EXPECT_EQ(compute_dps_snapshot(third, *calc), PassKind::Full);
    // A value that does not match the store's generation forces the next pass to run in full. That
    // pass notes the current generation again, which is why the one after it is a shortcut.
    calc->seen_damage_gen = -1;
    EXPECT_EQ(compute_dps_snapshot(third, *calc), PassKind::Full);
    EXPECT_EQ(compute_dps_snapshot(third, *calc), PassKind::Shortcut);
}

TEST(DpsCalculator, ShortcutShowsTheLiveHpOfTheLastBoss) {
    auto calc = calculator();
    // Set before the first pass, so that the passes below see no change of mode and can take the
    // shortcut.
    calc->override_mode = static_cast<uint8_t>(TargetMode::BossTargets);
    DpsSnapshot snapshot;
    ASSERT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    ASSERT_EQ(snapshot.target_mode, "bossTargets");
    ASSERT_EQ(snapshot.target_id, 0);

    // The boss id and the HP entries are planted without touching the damage generation. The next
    // pass therefore stays a shortcut, yet it must read 500 of 1000 from the store and not repeat
    // the header of the empty first pass.
    calc->last_boss_id = 42;
    auto& s = calc->store->data;
    s.current_hp[42] = 500;
    s.max_hp[42] = 1000;
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Shortcut);
    EXPECT_EQ(snapshot.target_id, 42);
    EXPECT_EQ(snapshot.boss_hp, 500);
    EXPECT_EQ(snapshot.boss_max_hp, 1000);
    EXPECT_FALSE(snapshot.boss_dead);

    // Death and HP are separate facts: with the HP entry gone the header falls back to -1, while
    // the flag comes from the id being in the dead set.
    s.current_hp.erase(42);
    s.dead.insert(42);
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Shortcut);
    EXPECT_EQ(snapshot.boss_hp, -1);
    EXPECT_TRUE(snapshot.boss_dead);
    // The shortcut also writes the refreshed boss fields into the kept snapshot, so the copy does
    // not fall behind what was returned.
    EXPECT_EQ(calc->last_snapshot, snapshot);
}

TEST(DpsCalculator, AutomaticModeFollowsTheMapWithoutNewCombat) {
    auto calc = calculator();
    // Override 0 is the automatic mode. The snapshot names the mode that was chosen, not the
    // override: over an empty store that is "allTargets".
    calc->override_mode = 0;
    DpsSnapshot snapshot;
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    EXPECT_EQ(snapshot.target_mode, "allTargets");
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Shortcut);

    auto& data = calc->store->data;
    // A map change moves no damage or identity generation, so in the automatic mode the pass has
    // to notice the map facts themselves before it may take a shortcut.
    data.current_map = 7;
    data.map_visit = store::MapVisit{7, 5000};
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);

    // A user-chosen mode ignores the map.
    calc->override_mode = static_cast<uint8_t>(TargetMode::MostDamage);
    // Forces one full pass under the new mode. After it the map visit is the one thing that
    // changes, from 5000 to 6000, so the shortcut at the end shows that the visit is left out of
    // the check.
    calc->seen_damage_gen = -1;
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    data.map_visit = store::MapVisit{7, 6000};
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Shortcut);
}

TEST(DpsCalculator, PvpModeSwitchesTheStoreFocus) {
    auto calc = calculator();
    calc->override_mode = static_cast<uint8_t>(TargetMode::PvpTargets);
    DpsSnapshot snapshot;
    compute_dps_snapshot(snapshot, *calc);
    // The pass itself sets the flag in the store, as nothing else in this test writes it. Code
    // that reads the store's focus thus depends on a pass having run since the override changed.
    EXPECT_TRUE(calc->store->data.pvp_targets_mode);
    EXPECT_EQ(snapshot.target_mode, "pvpTargets");
    EXPECT_FALSE(snapshot.solo_auto);

    calc->override_mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
    compute_dps_snapshot(snapshot, *calc);
    // The flag has to follow the mode in both directions. If it were only ever set, the store
    // would stay in its PvP focus after the user had left that mode.
    EXPECT_FALSE(calc->store->data.pvp_targets_mode);
}

TEST(DpsCalculator, OwnerChangeLogsAndResetsOnce) {
    auto calc = calculator();
    DpsSnapshot snapshot;
    // A pass without a local player comes first, so that the calculator has seen "None". The log
    // line below needs it as the previous owner.
    compute_dps_snapshot(snapshot, *calc);
    // The three fields get a value by hand so that the reset has something to clear: 99 has to
    // appear in the log line and be 0 in the fields afterwards.
    calc->current_target_id = 99;
    calc->last_boss_id = 99;
    calc->store->data.current_target_id = 99;

    logging::LogCapture log;
    calc->store->data.local_player_id = 1000;
    // The owner change alone, with no new damage, gives a full pass. The shortcut after it shows
    // that the new owner was noted, without which the reset would repeat on each pass.
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Shortcut);
    const auto sources = log.matching("[COMBAT_RESET_SOURCE]");
    // Stops the test here if the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(sources[0].find("source=owner_change previous=None next=Some(1000)"), std::string::npos);
    // The line must be written before the fields are cleared, as it still shows target 99 and boss
    // 99. It also records that this reset leaves the damage in place.
    EXPECT_EQ(log.matching("[COMBAT_RESET] clear_damage=false target=99 last_boss=99 local=Some(1000)").size(), 1u);
    EXPECT_EQ(calc->current_target_id, 0u);
    EXPECT_EQ(calc->last_boss_id, 0);
    EXPECT_EQ(calc->store->data.current_target_id, 0u);
    EXPECT_EQ(snapshot.local_player_id, 1000);
}

TEST(DpsCalculator, NewStoreGenerationEmptiesTheCaches) {
    auto calc = calculator();
    DpsSnapshot snapshot;
    compute_dps_snapshot(snapshot, *calc);
    // Planted entries with no fight or name behind them: they can only disappear if the pass
    // empties the caches as a whole.
    calc->boss_name_tables[5] = BossNameTableEntry{};
    calc->engagement_starts[5] = 1;
    calc->class_name_cache["a"] = "b";
    // A new store generation means that ids may stand for other entities, so notes keyed by id
    // must not outlive it.
    calc->store->data.store_generation += 1;
    EXPECT_EQ(compute_dps_snapshot(snapshot, *calc), PassKind::Full);
    EXPECT_TRUE(calc->boss_name_tables.empty());
    EXPECT_TRUE(calc->engagement_starts.empty());
    EXPECT_TRUE(calc->class_name_cache.empty());
    // The automatic choice is back at 5, the value named "allTargets" in the table of the next
    // test. It is held apart from the user's override, which was not set here.
    EXPECT_EQ(calc->chosen_mode, 5u);
}

TEST(DpsCalculator, TargetModeNames) {
    // The position in this array is the numeric value of the mode, so a new mode goes at the end.
    // Inserting one in the middle would change the meaning of the raw values that other tests
    // store in override_mode.
    const char* names[] = {"autoTargets", "bossTargets", "mostDamage", "mostRecent",
                           "lastHitByMe", "allTargets",  "trainTargets", "pvpTargets"};
    for (uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(target_mode_name(i), names[i]);
        EXPECT_EQ(target_mode_from_name(names[i]), static_cast<TargetMode>(i));
    }
    // The first value past the table gives an empty name and must not read beyond the end of it.
    EXPECT_EQ(target_mode_name(8), "");
    // Names match exactly: another case, an empty text or a trailing space gives no mode.
    EXPECT_FALSE(target_mode_from_name("AutoTargets"));
    EXPECT_FALSE(target_mode_from_name(""));
    EXPECT_FALSE(target_mode_from_name("pvpTargets "));
}

TEST(DpsCalculator, ABossTargetChangeRequestsAFightSnapshot) {
    // One move of the shown target, from the calculator's current one to the one the pass
    // selected, and whether it should ask for a fight snapshot.
    struct Case {
        TargetMode mode;
        EntityId from;
        EntityId to;
        bool requested;
    };
    // A request needs boss mode and two different targets, neither of them 0. So 5000 to 6000 asks
    // for one, while 0 to 6000 has no earlier fight to keep, and 5000 to 0 is a loss of the target
    // and not a move to another.
    const Case cases[] = {
        {TargetMode::BossTargets, 5000, 6000, true},  {TargetMode::BossTargets, 5000, 5000, false},
        {TargetMode::BossTargets, 0, 6000, false},    {TargetMode::BossTargets, 5000, 0, false},
        {TargetMode::MostDamage, 5000, 6000, false},
    };
    auto store = store::new_data_storage();
    auto calc = new_dps_calculator(store, nullptr, nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // The calculator is shared by the cases, so both fields are set anew each time. Without
        // clearing the flag, the request of the first case would still be there in the second.
        calc->current_target_id = c.from;
        calc->snapshot_requested = false;
        // The pass state is made by hand and handed straight to the header step, so the rule is
        // tested without fights in the store.
        PassState pass;
        pass.mode = static_cast<uint8_t>(c.mode);
        pass.selection.primary = c.to;
        DpsSnapshot snapshot;
        fill_target_header(*calc, pass, snapshot);
        EXPECT_EQ(calc->snapshot_requested, c.requested);
    }
}

TEST(DpsSnapshot, CopiesAreDeep) {
    DpsSnapshot a;
    a.map[7] = new_dps_row(7, "Aerin", "검성");
    a.map[7].details[1].text = "x";
    DpsSnapshot b = a;
    // Changes text two levels down, in the details of a row in the map. A copy that shared either
    // level would change the original too.
    b.map[7].details[1].text = "y";
    EXPECT_EQ(a.map[7].details[1].text, "x");
    EXPECT_FALSE(a == b);
    // With the text put back the two are equal again, so the comparison goes by content and not by
    // which object holds it.
    b.map[7].details[1].text = "x";
    EXPECT_EQ(a, b);
}

using StoreChange = std::function<void(store::DataStorage&)>;

// A change to the store as the decoders make one: under the lock, with a new
// damage generation so the next pass does not take its shortcut.
void change_under_lock(store::StoreLock& store, const StoreChange& change) {
    // The change gets the plain data and runs with the lock held. Calls that take the DataStorage
    // belong inside it; in these tests those that take the StoreLock itself, such as record_hit,
    // are made outside.
    std::unique_lock lock(store.mutex);
    change(store.data);
    // Raised after the change and still under the lock, so that whoever sees the new generation
    // under that lock also sees the change it stands for.
    store.data.damage_generation.fetch_add(1);
}

// A calculator that kept its notes of the fights over earlier passes answers
// as one that never saw them, after each kind of change between passes.
TEST(DpsCalculator, KeptFightNotesAnswerAsAFreshCalculator) {
    auto calc = calculator();
    store::StoreLock& store = *calc->store;
    store.data.local_player_id = 10;
    auto under_lock = [&](const StoreChange& change) { change_under_lock(store, change); };
    auto heal = [](store::TargetFight& fight, EntityId actor, uint64_t amount) {
        // The actor must already have a row in the fight, because the result is used without a
        // check. The same amount goes to both healing totals, so they stay in step with each
        // other.
        store::ActorRow* row = fight.actors.edit_row(actor);
        row->other_healing += amount;
        row->heal_amount += amount;
        row->heal_hits += 1;
    };
    // Filled by the second step and put back by the sixth, so it lives outside the steps and their
    // order matters.
    store::TargetFight saved;
    struct Step {
        const char* change;
        std::function<void()> apply;
    } steps[] = {
        {"hits on three targets",
         [&] {
             // The last hits fall at 1020, 1021 and 1022. Target 22 is the newest and the one
             // shown, which makes 20 and 21 the fights not shown in the next step.
             for (EntityId target : {20, 21, 22}) store::record_hit(store, hit(1000 + target, 10, target), true);
         }},
        {"healing on fights not shown",
         [&] {
             under_lock([&](store::DataStorage& s) {
                 heal(*s.target_fights.edit(21), 10, 50);
                 // Taken after the healing of 50 and before the hit at 2000. Putting it back later
                 // moves the last hit of fight 21 from 2000 back to 1021, behind fight 22, so
                 // notes that only expect times to grow would go wrong.
                 saved = s.target_fights.at(21);
                 heal(*s.target_fights.edit(20), 10, 30);
             });
         }},
        {"a newer hit moves the target", [&] { store::record_hit(store, hit(2000, 10, 21), true); }},
        {"more healing on a fight not shown",
         [&] { under_lock([&](store::DataStorage& s) { heal(*s.target_fights.edit(22), 10, 5); }); }},
        {"a fight gone", [&] { under_lock([](store::DataStorage& s) { s.target_fights.erase(20); }); }},
        {"an older copy of a fight back", [&] { under_lock([&](store::DataStorage& s) { *s.target_fights.edit(21) = saved; }); }},
        {"a healer's rows moved to another id",
         [&] {
             under_lock([](store::DataStorage& s) {
                 // The row changes its key from 10 to 30, and its own actor_id is changed along
                 // with it so that the two agree. The fight's totals stay the same, so notes that
                 // compare only those would miss the move.
                 auto& rows = s.target_fights.edit(22)->actors.edit();
                 auto row = rows.extract(10);
                 rows.try_emplace(30, row.mapped()).first->second.actor_id = 30;
             });
         }},
        {"a reset and a new fight",
         [&] {
             reset_combat(*calc);
             store::record_hit(store, hit(3000, 10, 23), true);
         }},
    };
    for (const Step& step : steps) {
        step.apply();
        DpsSnapshot kept;
        compute_dps_snapshot(kept, *calc);
        // Made anew for each step, over the same store and name table, so it has no notes from
        // earlier passes and has to read the fights themselves.
        auto fresh_calc = new_dps_calculator(calc->store, nullptr, calc->npc_names, nullptr);
        DpsSnapshot fresh;
        compute_dps_snapshot(fresh, *fresh_calc);
        std::string kept_json, fresh_json;
        serialize_dps_snapshot(kept, kept_json);
        serialize_dps_snapshot(fresh, fresh_json);
        EXPECT_EQ(kept_json, fresh_json) << step.change;
        // The entries' memory goes back for the next pass, never piling up.
        EXPECT_LE(calc->scope_nodes.size(), 3u) << step.change;
    }
}

// The single-target modes keep notes of every fight and read only the fights
// the store logged as changed: every pass answers as a calculator that reads
// them all, across the store's kinds of change and the switches of mode.
TEST(DpsCalculator, FightNotesFollowTheStoreAcrossModes) {
    for (const TargetMode mode : {TargetMode::LastHitByMe, TargetMode::MostRecent, TargetMode::MostDamage}) {
        // A new calculator and store for each mode, so the notes start empty and nothing carries
        // over from the mode before.
        auto calc = calculator();
        calc->override_mode = static_cast<uint8_t>(mode);
        store::StoreLock& store = *calc->store;
        store.data.local_player_id = 10;
        auto under_lock = [&](const StoreChange& change) { change_under_lock(store, change); };
        int64_t now = 1000;
        // No two fights tie on damage or last hit: ties follow the order of
        // a table whose seed differs between two calculators.
        auto hits_on = [&](std::initializer_list<EntityId> targets, EntityId actor = 10, int32_t amount = 100) {
            for (EntityId target : targets) {
                // Time moves by 10 for each hit, and the target's id is part of the amount. With
                // the default of 100, target 100 takes 800 and target 101 takes 807.
                store::record_hit(store, hit(now += 10, actor, target, amount + 7 * static_cast<int32_t>(target)), true);
            }
        };
        const uint8_t own_mode = calc->override_mode;
        struct Step {
            const char* change;
            std::function<void()> apply;
        } steps[] = {
            {"many fights",
             [&] {
                 // Sixty fights, with every third one from actor 11. The newest fight is 159, hit
                 // by that actor, while the local player's newest is 158, so the modes that follow
                 // time do not agree by chance.
                 for (EntityId target = 100; target < 160; ++target) hits_on({target}, target % 3 == 0 ? 11 : 10);
             }},
            {"an old fight hit again, hardest", [&] { hits_on({101}, 10, 5000); }},
            {"another actor's newer hit", [&] { hits_on({102}, 11); }},
            {"fights gone, one of them the newest",
             [&] {
                 // Fight 101 has the most damage, 807 and then 5707, and is the local player's
                 // newest. Fight 102 has the newest hit of all. Removing both takes away the
                 // leader in each of the three modes, so the notes must find the next one.
                 under_lock([](store::DataStorage& s) {
                     s.target_fights.erase(102);
                     s.target_fights.erase(101);
                 });
             }},
            {"a gone fight back under its id", [&] { hits_on({101}, 10, 1); }},
            {"a fight's fields changed in place",
             [&] { under_lock([&](store::DataStorage& s) { s.target_fights.edit(120)->last_hit_ms = now + 500; }); }},
            {"a mode that copies every fight, with changes",
             [&] {
                 // The changes come while a mode that does not need the notes is on. The notes
                 // still have to include 140 and 141 once the single-target mode returns in the
                 // next step.
                 calc->override_mode = static_cast<uint8_t>(TargetMode::AllTargets);
                 hits_on({140, 141});
             }},
            {"back, with changes", [&] {
                 // No forced pass is needed after setting the mode by hand, since the hit on 142
                 // moves the damage generation.
                 calc->override_mode = own_mode;
                 hits_on({142});
             }},
            {"every fight walked for writes",
             [&] { under_lock([](store::DataStorage& s) { s.target_fights.edit_all().erase(144); }); }},
            {"a reset and new fights",
             [&] {
                 // Empties the fights and then starts others under ids not used before, so any
                 // note left from the old fights would have no fight behind it.
                 reset_combat(*calc);
                 hits_on({200, 201});
             }},
        };
        for (const Step& step : steps) {
            step.apply();
            DpsSnapshot kept;
            compute_dps_snapshot(kept, *calc);
            auto fresh_calc = new_dps_calculator(calc->store, nullptr, calc->npc_names, nullptr);
            // Takes the mode now in force and not own_mode, because one of the steps runs in
            // allTargets.
            fresh_calc->override_mode = calc->override_mode;
            DpsSnapshot fresh;
            compute_dps_snapshot(fresh, *fresh_calc);
            std::string kept_json, fresh_json;
            serialize_dps_snapshot(kept, kept_json);
            serialize_dps_snapshot(fresh, fresh_json);
            EXPECT_EQ(kept_json, fresh_json) << target_mode_name(own_mode) << ": " << step.change;
            // The notes' order by last hit holds exactly the noted fights.
            ASSERT_TRUE(calc->fight_notes);
            // Rebuilt from the noted fights as pairs of time and target. Comparing whole sets
            // catches both a pair left behind after a fight moved or went and a pair that was not
            // added.
            std::set<std::pair<int64_t, EntityId>> by_last_hit;
            for (const NotedFight& fight : calc->fight_notes->fights) by_last_hit.emplace(fight.last_hit_ms, fight.target);
            EXPECT_EQ(calc->fight_notes->by_last_hit, by_last_hit) << target_mode_name(own_mode) << ": " << step.change;
        }
    }
}

// A mode switch as the page makes one: the store's PvP focus follows at once
// and the next pass runs in full.
void switch_mode(DpsCalculator& calc, TargetMode mode) {
    calc.override_mode = static_cast<uint8_t>(mode);
    // The override is written first, since the effective mode is worked out from the calculator.
    // The comparison also clears the focus when the new mode is not PvP.
    set_pvp_focus(*calc.store, effective_mode(calc) == static_cast<uint8_t>(TargetMode::PvpTargets));
    // A change of mode moves no generation in the store, so the next pass is forced to run in
    // full.
    calc.seen_damage_gen = -1;
}

// A single-target mode answers as a calculator that never ran another mode
// would on the same store, whatever modes this one went through and whatever
// changed in the store while they ran. The other calculator follows the same
// player and shown target (a new one would see both change, and reset its
// view), and its pass starts from the same place in the thread's hash-seed
// sequence: ties between fights go by a seeded table's order, so two passes
// at different places in it may break a tie apart.
TEST(DpsCalculator, SingleTargetModesAnswerAlikeWhateverModesCameBefore) {
    using M = TargetMode;
    // What may happen to the store between two passes. The switch further down turns each value
    // into hits or direct edits.
    enum class Change {
        None,
        NewTargets,
        OldTargetHardest,
        NewestOnOldTarget,
        TieOnDamage,
        TieOnLastHit,
        Heal,
        LiveBoss,
        Death,
        Reset,
        PvpHits,
    };
    struct Step {
        Change change;  // made while the previous step's mode is on
        M mode;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    // Steps such as OldTargetHardest or Heal pick from the list of known targets, so a sequence
    // must have NewTargets before them, and again after a Reset, which empties the list.
    const std::vector<Sequence> sequences = {
        {"through PvP",
         {{Change::NewTargets, M::MostDamage},
          {Change::OldTargetHardest, M::PvpTargets},
          {Change::PvpHits, M::PvpTargets},
          {Change::NewestOnOldTarget, M::PvpTargets},
          {Change::Heal, M::MostDamage},
          {Change::NewTargets, M::PvpTargets},
          {Change::TieOnDamage, M::MostDamage},
          {Change::TieOnLastHit, M::PvpTargets},
          {Change::None, M::MostRecent},
          {Change::PvpHits, M::LastHitByMe}}},
        {"through the automatic mode",
         {{Change::NewTargets, M::MostDamage},
          {Change::LiveBoss, M::AutoTargets},
          {Change::OldTargetHardest, M::AutoTargets},
          {Change::Death, M::MostDamage},
          {Change::PvpHits, M::AutoTargets},
          {Change::NewTargets, M::AutoTargets},
          {Change::TieOnDamage, M::MostDamage},
          {Change::NewestOnOldTarget, M::AutoTargets},
          {Change::Heal, M::MostRecent},
          {Change::TieOnLastHit, M::AutoTargets},
          {Change::None, M::LastHitByMe}}},
        {"through every mode, with a reset",
         {{Change::NewTargets, M::LastHitByMe},
          {Change::OldTargetHardest, M::TrainTargets},
          {Change::None, M::MostDamage},
          {Change::LiveBoss, M::BossTargets},
          {Change::NewestOnOldTarget, M::MostRecent},
          {Change::Death, M::AllTargets},
          {Change::NewTargets, M::MostDamage},
          {Change::Reset, M::PvpTargets},
          {Change::NewTargets, M::AutoTargets},
          {Change::OldTargetHardest, M::MostDamage},
          {Change::PvpHits, M::PvpTargets},
          {Change::TieOnDamage, M::AutoTargets},
          {Change::Heal, M::MostDamage},
          {Change::NewTargets, M::LastHitByMe}}},
        {"PvP from the first pass",
         {{Change::NewTargets, M::PvpTargets},
          {Change::PvpHits, M::PvpTargets},
          {Change::OldTargetHardest, M::MostDamage},
          {Change::Reset, M::AutoTargets},
          {Change::NewTargets, M::AutoTargets},
          {Change::None, M::MostDamage}}},
    };
    constexpr EntityId kLocal = 10, kAlly = 11, kRival = 50;
    for (const Sequence& sequence : sequences) {
        auto calc = calculator();
        store::StoreLock& store = *calc->store;
        store::set_local_player_id(store, kLocal);
        store::bind_nickname_locked(store, kAlly, "Ally");
        store::bind_nickname_locked(store, kRival, "Rival");
        int64_t now = 1000;
        EntityId next_target = 100;
        std::vector<EntityId> targets;
        int32_t amount = 100;
        auto hit_on = [&](EntityId target, EntityId actor, int32_t extra = 0) {
            // Each hit comes 10 later and 3 stronger than the one before, so the first is at 1010
            // for 103. The extra counts for that hit alone and does not raise the ones that
            // follow.
            store::record_hit(store, hit(now += 10, actor, target, (amount += 3) + extra), true);
        };
        auto new_target = [&] {
            // Ids keep counting up after a reset, so a new target cannot be taken for one from
            // before it.
            targets.push_back(next_target++);
            return targets.back();
        };
        for (size_t at = 0; at < sequence.steps.size(); ++at) {
            const Step& step = sequence.steps[at];
            switch (step.change) {
                case Change::None:
                    break;
                case Change::NewTargets:
                    // The hits alternate between the local player and the ally and end with the
                    // ally. The newest fight and the local player's newest fight are therefore two
                    // different ones.
                    for (int i = 0; i < 4; ++i) hit_on(new_target(), i % 2 ? kAlly : kLocal);
                    break;
                case Change::OldTargetHardest:
                    // Puts the oldest known target first by damage and, for this moment, first by
                    // time as well.
                    hit_on(targets.front(), kLocal, 100000);
                    break;
                case Change::NewestOnOldTarget:
                    // The second-oldest target becomes the newest by time, but through the ally,
                    // so the local player's own last hit stays where it was.
                    hit_on(targets[1], kAlly);
                    break;
                case Change::TieOnDamage: {
                    // Finds the largest damage of any fight in the store and gives a new target
                    // exactly that much in one hit. Two fights then share first place, and the
                    // table's order decides between them.
                    int64_t most = 0;
                    for (const auto& [target, fight] : store.data.target_fights) most = std::max(most, fight.damage);
                    store::record_hit(store, hit(now += 10, kLocal, new_target(), static_cast<int32_t>(most)), true);
                    break;
                }
                case Change::TieOnLastHit:
                    // Time moves once, before the loop, so both new fights have the same last hit.
                    now += 10;
                    for (int i = 0; i < 2; ++i) {
                        store::record_hit(store, hit(now, kLocal, new_target(), amount += 3), true);
                    }
                    break;
                case Change::Heal:
                    change_under_lock(store, [&](store::DataStorage& s) {
                        for (EntityId target : {targets.front(), targets.back()}) {
                            store::ActorRow* row = s.target_fights.edit(target)->actors.edit_row(kLocal);
                            // The newest target may have been hit by the ally alone. The local
                            // player then has no row in that fight, and there is nothing to heal.
                            if (!row) continue;
                            row->other_healing += 40;
                            row->heal_amount += 40;
                            row->heal_hits += 1;
                        }
                    });
                    break;
                case Change::LiveBoss: {
                    // The boss facts are in the store before its first hit, at half HP so that it
                    // counts as alive. The local player opens the fight and the ally has the last
                    // hit.
                    const EntityId boss = new_target();
                    change_under_lock(store, [&](store::DataStorage& s) {
                        s.bosses.insert(boss);
                        s.max_hp[boss] = 100000;
                        s.current_hp[boss] = 50000;
                    });
                    hit_on(boss, kLocal, 500);
                    hit_on(boss, kAlly);
                    break;
                }
                case Change::Death:
                    change_under_lock(store, [&](store::DataStorage& s) {
                        store::record_death(s, targets.back(), now += 10, "test");
                    });
                    break;
                case Change::Reset:
                    reset_combat(*calc);
                    // The list has to be emptied along with the store, or a later step would reach
                    // for a fight that the reset removed.
                    targets.clear();
                    break;
                case Change::PvpHits:
                    // Hits in both directions between the own side and a named rival. These ids
                    // are not added to the list of targets, so the other changes do not pick them.
                    hit_on(kLocal, kRival);
                    hit_on(kRival, kLocal);
                    hit_on(kRival, kAlly);
                    break;
            }
            switch_mode(*calc, step.mode);
            // Read before the pass, which replaces both. The other calculator must start from the
            // target that was shown when this pass began, not from its result.
            const EntityId shown_target = calc->current_target_id;
            const int32_t shown_boss = calc->last_boss_id;
            const uint64_t seeds_before = store::hash_seeds_drawn();
            DpsSnapshot kept;
            compute_dps_snapshot(kept, *calc);
            const uint64_t seeds_after = store::hash_seeds_drawn();
            // The pass in the other modes has run by now and left its traces, which is what the
            // later comparisons are about. Only the three single-target modes are compared.
            if (step.mode != M::MostDamage && step.mode != M::MostRecent && step.mode != M::LastHitByMe) continue;

            std::unique_ptr<DpsCalculator> other;
            {
                // While this object lives, seeds are drawn from a side sequence. The tables that a
                // new calculator makes would otherwise move the main sequence and, with it, the
                // order of ties in later steps.
                const store::SideHashSeeds side;
                other = new_dps_calculator(calc->store, nullptr, calc->npc_names, nullptr);
            }
            switch_mode(*other, step.mode);
            other->last_local_id = calc->last_local_id;
            other->current_target_id = shown_target;
            other->last_boss_id = shown_boss;
            // Unsigned steps: back to where the kept pass started, then on to
            // where it ended.
            store::skip_hash_seeds(seeds_before - store::hash_seeds_drawn());
            DpsSnapshot fresh;
            compute_dps_snapshot(fresh, *other);
            // Leaves the sequence where it would be without the comparison, so the steps that
            // follow do not depend on the other calculator having run.
            store::skip_hash_seeds(seeds_after - store::hash_seeds_drawn());

            std::string kept_json, fresh_json;
            serialize_dps_snapshot(kept, kept_json);
            serialize_dps_snapshot(fresh, fresh_json);
            const std::string where = std::string(sequence.name) + ", step " + std::to_string(at) + " (" +
                                      std::string(target_mode_name(static_cast<uint8_t>(step.mode))) + ")";
            // Two empty answers would also be equal, so the comparison below says something only
            // if a target is shown.
            EXPECT_NE(kept.target_id, 0) << where;
            // The snapshots themselves are compared. The JSON text is there to make a failure
            // readable.
            EXPECT_EQ(kept, fresh) << where << "\nkept:  " << kept_json << "\nfresh: " << fresh_json;
        }
    }
}

// The boss mode keeps notes of the fights and reads only the fights the store
// logged as changed, and those that went idle since its last pass; the
// automatic mode reads the recent fights from the same notes: every pass
// answers as a calculator that copies every fight, reports the same idle
// fights and makes the same automatic choice, across the store's kinds of
// change and the switches of mode. Each
// calculator runs on a store of its own fed alike, from the same place in the
// thread's hash-seed sequence, so ties go alike unless the notes draw seeds
// the copies did not.
TEST(DpsCalculator, BossModeFromTheNotesAnswersAsACopyOfEveryFight) {
    using M = TargetMode;
    // Changes for the boss and automatic modes: beside hits and deaths there are idle gaps, ties,
    // map changes and edits of who owns a row.
    enum class Change {
        None,
        Mobs,
        Boss,
        AddsOnBoss,
        BossHitAgain,
        MobKilled,
        BossKilled,
        IdleGap,
        IdleFightBack,
        FightGone,
        EveryFightEdited,
        PvpHits,
        Reset,
        BossesTied,
        DummiesTied,
        NewMap,
        OldFightsHitAgain,
        SummonDots,
        SummonOwnerDropped,
        RowsMoved,
    };
    struct Step {
        Change change;  // made while the previous step's mode is on
        M mode;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
        // What the run must have shown at least once: targets at a time,
        // fights reported idle, the automatic mode's encounter fights kept
        // as the ledger rebuilt them.
        size_t least_shown = 3;
        size_t least_reported = 2;
        // These minimums come after the steps in a sequence's braces. An ending of 1, 0, 1 asks
        // for one target shown, no fight reported idle and one rebuilt fight, and a sequence that
        // gives none keeps 3, 2 and 0.
        size_t least_rebuilt = 0;
    };
    // The changes pick mobs and bosses by their place in a list. MobKilled needs a mob, FightGone
    // two, and AddsOnBoss or BossKilled a boss, and a Reset empties both lists, so the order of
    // steps cannot be changed freely.
    const std::vector<Sequence> sequences = {
        {"boss mode throughout",
         {{Change::Mobs, M::BossTargets},
          {Change::Boss, M::BossTargets},
          {Change::AddsOnBoss, M::BossTargets},
          {Change::MobKilled, M::BossTargets},
          {Change::IdleGap, M::BossTargets},
          {Change::None, M::BossTargets},
          {Change::Boss, M::BossTargets},
          {Change::AddsOnBoss, M::BossTargets},
          {Change::BossHitAgain, M::BossTargets},
          {Change::IdleFightBack, M::BossTargets},
          {Change::FightGone, M::BossTargets},
          {Change::BossKilled, M::BossTargets},
          {Change::IdleGap, M::BossTargets},
          {Change::EveryFightEdited, M::BossTargets},
          {Change::Mobs, M::BossTargets},
          {Change::Reset, M::BossTargets},
          {Change::Boss, M::BossTargets}}},
        {"through other modes",
         {{Change::Mobs, M::MostDamage},
          {Change::Boss, M::BossTargets},
          {Change::AddsOnBoss, M::AutoTargets},
          {Change::MobKilled, M::BossTargets},
          {Change::IdleGap, M::LastHitByMe},
          {Change::Boss, M::BossTargets},
          {Change::IdleFightBack, M::AllTargets},
          {Change::AddsOnBoss, M::BossTargets},
          {Change::BossKilled, M::PvpTargets},
          {Change::PvpHits, M::PvpTargets},
          {Change::PvpHits, M::BossTargets},
          {Change::IdleGap, M::BossTargets},
          {Change::FightGone, M::MostRecent},
          {Change::Mobs, M::BossTargets},
          {Change::Reset, M::TrainTargets},
          {Change::Boss, M::BossTargets}}},
        {"two live bosses, none hit lately by the own side",
         {{Change::Boss, M::BossTargets},
          {Change::Boss, M::BossTargets},
          {Change::IdleGap, M::BossTargets},
          {Change::Boss, M::BossTargets},
          {Change::Boss, M::BossTargets},
          {Change::AddsOnBoss, M::BossTargets},
          {Change::MobKilled, M::BossTargets},
          {Change::BossKilled, M::BossTargets},
          {Change::None, M::BossTargets}}},
        {"automatic mode throughout",
         {{Change::Mobs, M::AutoTargets},
          {Change::Boss, M::AutoTargets},
          {Change::AddsOnBoss, M::AutoTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::MobKilled, M::AutoTargets},
          {Change::IdleGap, M::AutoTargets},
          {Change::BossesTied, M::AutoTargets},
          {Change::DummiesTied, M::AutoTargets},
          {Change::BossHitAgain, M::AutoTargets},
          {Change::IdleFightBack, M::AutoTargets},
          {Change::NewMap, M::AutoTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::FightGone, M::AutoTargets},
          {Change::Boss, M::AutoTargets},
          {Change::BossKilled, M::AutoTargets},
          {Change::EveryFightEdited, M::AutoTargets},
          {Change::PvpHits, M::AutoTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::None, M::AutoTargets},
          {Change::Reset, M::AutoTargets},
          {Change::BossesTied, M::AutoTargets},
          {Change::DummiesTied, M::AutoTargets},
          {Change::BossesTied, M::AutoTargets},
          {Change::DummiesTied, M::AutoTargets},
          {Change::Mobs, M::AutoTargets}},
         1,
         0},
        {"the automatic mode among the others",
         {{Change::Mobs, M::AutoTargets},
          {Change::Boss, M::BossTargets},
          {Change::AddsOnBoss, M::AutoTargets},
          {Change::IdleGap, M::MostRecent},
          {Change::BossesTied, M::AutoTargets},
          {Change::DummiesTied, M::TrainTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::IdleFightBack, M::BossTargets},
          {Change::NewMap, M::AutoTargets},
          {Change::PvpHits, M::PvpTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::Reset, M::LastHitByMe},
          {Change::Boss, M::AutoTargets}},
         1,
         0},
        {"the automatic mode's encounter over fights begun before it",
         {{Change::Mobs, M::AutoTargets},
          {Change::IdleGap, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::None, M::AutoTargets},
          {Change::SummonDots, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::SummonOwnerDropped, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::RowsMoved, M::AutoTargets},
          {Change::Boss, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::BossKilled, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::IdleGap, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::OldFightsHitAgain, M::BossTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::FightGone, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::EveryFightEdited, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::Reset, M::AutoTargets},
          {Change::Mobs, M::AutoTargets},
          {Change::IdleGap, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets},
          {Change::OldFightsHitAgain, M::AutoTargets}},
         1,
         0,
         1},
    };
    constexpr EntityId kLocal = 10, kAlly = 11, kStranger = 12, kRival = 50, kSummon = 60;
    constexpr store::MobCode kTrainingDummyCode = 2400032;
    constexpr uint32_t kOtherMap = 50;
    // What one step left behind, in a form that can be compared between two runs that share no
    // store or calculator.
    struct Outcome {
        std::string snapshot;
        std::vector<EntityId> reported;
        size_t shown = 0;
        // The number of seeds drawn so far, read after the pass. A run that draws one more or one
        // fewer shows it at the step where it happens, before any tie has to go another way.
        uint64_t seeds = 0;
        // The automatic mode's choice: mode, target, encounter start.
        std::string automatic;
        size_t rebuilt = 0;
    };
    // Plays a whole sequence on a store and calculator of its own and returns one outcome per
    // step. The flag is the only difference between two runs, so time, ids and amounts have to
    // come from the local counters and from nothing outside.
    auto run = [&](const Sequence& sequence, bool copy_every_fight) {
        auto calc = calculator();
        calc->copy_every_fight = copy_every_fight;
        store::StoreLock& store = *calc->store;
        store::set_local_player_id(store, kLocal);
        store::bind_nickname_locked(store, kAlly, "Ally");
        store::bind_nickname_locked(store, kRival, "Rival");
        int64_t now = 1000;
        EntityId next_target = 100;
        std::vector<EntityId> mobs, bosses;
        int32_t amount = 100;
        auto hit_on = [&](EntityId target, EntityId actor) {
            store::record_hit(store, hit(now += 10, actor, target, amount += 3), true);
        };
        auto new_mob = [&] {
            const EntityId mob = next_target++;
            // The code is made from the id, so no two mobs share one: mob 100 has 2100100.
            store::set_mob_code(store, mob, 2100000 + mob);
            mobs.push_back(mob);
            return mob;
        };
        std::vector<Outcome> outcomes;
        for (const Step& step : sequence.steps) {
            switch (step.change) {
                case Change::None:
                    break;
                case Change::Mobs:
                    for (int i = 0; i < 3; ++i) hit_on(new_mob(), i % 2 ? kAlly : kLocal);
                    break;
                case Change::Boss: {
                    const EntityId boss = next_target++;
                    bosses.push_back(boss);
                    change_under_lock(store, [&](store::DataStorage& s) {
                        s.bosses.insert(boss);
                        s.max_hp[boss] = 100000;
                        s.current_hp[boss] = 60000;
                    });
                    // The second boss of a pair is hit by another player only.
                    const bool own = bosses.size() % 2 == 1 || sequence.steps.front().change != Change::Boss;
                    hit_on(boss, own ? kLocal : kStranger);
                    hit_on(boss, own ? kAlly : kStranger);
                    break;
                }
                case Change::AddsOnBoss:
                    for (int i = 0; i < 3; ++i) hit_on(new_mob(), kLocal);
                    // The boss is hit after the three adds, which makes its fight the newest and
                    // keeps it from looking idle beside them.
                    hit_on(bosses.back(), kLocal);
                    break;
                case Change::BossHitAgain:
                    hit_on(bosses.front(), kAlly);
                    break;
                case Change::MobKilled:
                    change_under_lock(store, [&](store::DataStorage& s) {
                        store::record_death(s, mobs.back(), now += 10, "test");
                    });
                    break;
                case Change::BossKilled:
                    change_under_lock(store, [&](store::DataStorage& s) {
                        store::record_death(s, bosses.back(), now += 10, "test");
                        // The boss was given HP when it appeared, so its HP goes to 0 with the
                        // death. A mob from MobKilled had none set by its own change.
                        s.current_hp[bosses.back()] = 0;
                    });
                    break;
                case Change::IdleGap:
                    // Moves the clock past the idle limit by 10 seconds, so every earlier fight is
                    // now beyond it. The hit on a new mob gives the store a fight at the new time
                    // against which the others are old.
                    now += kStaleBossIdleMs + 10'000;
                    hit_on(new_mob(), kLocal);
                    break;
                case Change::IdleFightBack:
                    // Hits the oldest mob and the oldest boss again, so fights that may already
                    // have been reported idle become active under the same ids.
                    hit_on(mobs.front(), kLocal);
                    hit_on(bosses.front(), kLocal);
                    break;
                case Change::FightGone:
                    change_under_lock(store, [&](store::DataStorage& s) { s.target_fights.erase(mobs[1]); });
                    break;
                case Change::EveryFightEdited:
                    change_under_lock(store, [&](store::DataStorage& s) {
                        // Moves every last hit by the same 1 ms. The order among the fights stays
                        // as it was, but each one has changed, so no earlier note of a time is
                        // right any more.
                        for (auto& [target, fight] : s.target_fights.edit_all()) fight.last_hit_ms += 1;
                    });
                    break;
                case Change::PvpHits:
                    hit_on(kLocal, kRival);
                    hit_on(kRival, kLocal);
                    hit_on(kRival, kAlly);
                    break;
                case Change::Reset:
                    // The lists are cleared with the store, while the clock and the id counter run
                    // on, so no id comes back after a reset.
                    reset_combat(*calc);
                    mobs.clear();
                    bosses.clear();
                    break;
                case Change::BossesTied:
                    // Bosses hit by the own side at the same time, then
                    // killed: with no live boss left, the automatic mode
                    // follows the one the copy's order puts first.
                    now += 10;
                    for (int i = 0; i < 3; ++i) {
                        const EntityId boss = next_target++;
                        bosses.push_back(boss);
                        change_under_lock(store, [&](store::DataStorage& s) {
                            // With 0 HP from the start the boss is not alive even in the moment
                            // between its hit and its death.
                            s.bosses.insert(boss);
                            s.max_hp[boss] = 100000;
                            s.current_hp[boss] = 0;
                        });
                        store::record_hit(store, hit(now, kLocal, boss, amount += 3), true);
                        change_under_lock(store, [&](store::DataStorage& s) {
                            // The death is put 1 ms after the shared hit time without moving the
                            // clock, so the next boss in the loop is still hit at the same time as
                            // this one.
                            store::record_death(s, boss, now + 1, "test");
                        });
                    }
                    break;
                case Change::DummiesTied:
                    // Training dummies hit by the own side at the same time.
                    now += 10;
                    // The three dummies share code and hit time and differ in id and damage, so a
                    // choice by time leaves them tied.
                    for (int i = 0; i < 3; ++i) {
                        const EntityId dummy = next_target++;
                        store::set_mob_code(store, dummy, kTrainingDummyCode);
                        store::record_hit(store, hit(now, kLocal, dummy, amount += 3), true);
                    }
                    break;
                case Change::OldFightsHitAgain:
                    // The first fights, begun before the encounter and hurt
                    // (an idle one is fought again, not afresh): rebuilt
                    // from the ledger from its start on.
                    for (size_t i = 0; i < std::min<size_t>(mobs.size(), 2); ++i) {
                        // The mob is given half its HP before the hit, because that state decides
                        // whether the hit goes on with the old fight or starts a new one.
                        change_under_lock(store, [&](store::DataStorage& s) {
                            s.max_hp[mobs[i]] = 100000;
                            s.current_hp[mobs[i]] = 50000;
                        });
                        hit_on(mobs[i], i % 2 ? kAlly : kLocal);
                    }
                    break;
                case Change::SummonDots:
                    // The local player's summon: its dots count for the player.
                    change_under_lock(store, [&](store::DataStorage& s) {
                        s.players.insert(kLocal);
                        s.summons.insert(kSummon);
                        s.summon_owner[kSummon] = kLocal;
                    });
                    for (int i = 0; i < 2; ++i) {
                        store::HitPacket dot = hit(now += 10, kSummon, mobs.front(), amount += 3);
                        dot.dot = true;
                        store::record_hit(store, dot, true);
                    }
                    break;
                case Change::SummonOwnerDropped:
                    // The dots credited anew to the summon itself.
                    change_under_lock(store, [&](store::DataStorage& s) { store::drop_owner(s, kSummon); });
                    break;
                case Change::RowsMoved:
                    // The ally's rows go to the stranger in all fights, including those that were
                    // rebuilt for the encounter, so a rebuild made earlier must not be used again
                    // as it was.
                    change_under_lock(store, [&](store::DataStorage& s) { store::move_actor_rows(s, kAlly, kStranger); });
                    break;
                case Change::NewMap:
                    // Every fight so far was last hit before the map was entered.
                    now += 10;
                    change_under_lock(store, [&](store::DataStorage& s) {
                        s.current_map = kOtherMap;
                        // The arrival lies 10 ms after the last earlier hit and 10 ms before the
                        // hit on the new mob, so the fights fall clearly on one side or the other.
                        s.last_arrival_ms = now;
                    });
                    hit_on(new_mob(), kLocal);
                    break;
            }
            switch_mode(*calc, step.mode);
            DpsSnapshot snapshot;
            compute_dps_snapshot(snapshot, *calc);
            Outcome outcome;
            serialize_dps_snapshot(snapshot, outcome.snapshot);
            outcome.shown = snapshot.all_target_ids.size();
            outcome.seeds = store::hash_seeds_drawn();
            outcome.automatic = std::to_string(calc->chosen_mode) + " " + std::to_string(calc->auto_target_id) + " " +
                                std::to_string(calc->encounter_start.value_or(-1));
            outcome.reported.assign(calc->reported_stale_bosses.begin(), calc->reported_stale_bosses.end());
            // Sorted so that the comparison is about which fights were reported and not about the
            // order in which the container holds them.
            std::sort(outcome.reported.begin(), outcome.reported.end());
            // A calculator without such a table has rebuilt nothing, and the count stays 0.
            if (calc->encounter_rebuilds) outcome.rebuilt = calc->encounter_rebuilds->size();
            outcomes.push_back(std::move(outcome));
        }
        return outcomes;
    };
    // Tables made once per process draw their seeds in the first run.
    (void)run(sequences.front(), true);
    for (const Sequence& sequence : sequences) {
        const uint64_t start = store::hash_seeds_drawn();
        const std::vector<Outcome> copied = run(sequence, true);
        // Sets the sequence back to where the first run began. The outcomes hold total counts of
        // seeds, so without this step they would differ even if both runs drew the same number.
        store::skip_hash_seeds(start - store::hash_seeds_drawn());
        const std::vector<Outcome> noted = run(sequence, false);
        ASSERT_EQ(noted.size(), copied.size());
        // A boss was shown with its adds, and idle fights were reported.
        size_t most_shown = 0;
        size_t most_reported = 0;
        size_t rebuilt = 0;
        for (size_t at = 0; at < noted.size(); ++at) {
            const std::string where = std::string(sequence.name) + ", step " + std::to_string(at) + " (" +
                                      std::string(target_mode_name(static_cast<uint8_t>(sequence.steps[at].mode))) +
                                      ")";
            EXPECT_EQ(noted[at].snapshot, copied[at].snapshot) << where;
            EXPECT_EQ(noted[at].reported, copied[at].reported) << where;
            EXPECT_EQ(noted[at].seeds, copied[at].seeds) << where;
            EXPECT_EQ(noted[at].automatic, copied[at].automatic) << where;
            most_shown = std::max(most_shown, noted[at].shown);
            most_reported = std::max(most_reported, noted[at].reported.size());
            // Added up over the steps, unlike the two values above, which keep the highest count
            // seen in a single step.
            rebuilt += noted[at].rebuilt;
        }
        // Guards the comparison itself: two runs that show no boss with its adds, or report
        // nothing, would agree without testing the notes.
        EXPECT_GE(most_shown, sequence.least_shown) << sequence.name;
        EXPECT_GE(rebuilt, sequence.least_rebuilt) << sequence.name;
        EXPECT_GE(most_reported, sequence.least_reported) << sequence.name;
    }
}

// A pass that keeps the state only leaves for the later passes what a full
// pass leaves: the same store and calculator changes, one calculator passing
// without views where the case says so, must show the same view at the end,
// keep the same boss snapshots and draw no main hash seeds. A pass without a
// view keeps the view's header; one that turns out to need the view after
// all (a row the roster may name) shows the full pass's view.
TEST(DpsCalculator, StateOnlyPassesLeaveWhatFullPassesLeave) {
    // The two ids ending in Again are bound to the same names as the ally and the stranger, as a
    // second entity of one player. The nameless id gets no name in any case.
    static constexpr EntityId kLocal = 10, kAlly = 11, kAllyAgain = 12, kStranger = 13, kStrangerAgain = 14,
                              kNameless = 700, kBoss = 500, kWorldBoss = 600;
    static constexpr store::MobCode kWorldBossCode = 2999001;
    // A calculator with its store and clock. Each case makes two and applies the same changes to
    // both, so a change must reach its state through the world it is given and keep none of its
    // own.
    struct World {
        std::unique_ptr<DpsCalculator> calc = calculator();
        int64_t now = 1000;
        void hit_on(EntityId target, EntityId actor, uint32_t code = 11010000) {
            store::HitPacket packet = hit(now += 10, actor, target, 100);
            packet.skill_code = code;
            store::record_hit(*calc->store, packet, true);
        }
    };
    using Change = std::function<void(World&)>;
    struct Step {
        Change change;
        bool view_kept;  // the state-only world passes without a view
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Passes asked for no view that built it after all.
        int views_built_after_all = 0;
    };
    auto mode = [](TargetMode m) { return [m](World& w) { switch_mode(*w.calc, m); }; };
    // Another entity of the ally's name hits a new target: its row shows the
    // class learnt for the name.
    auto shown_on_another_of_the_name = [](World& w) {
        store::bind_nickname_locked(*w.calc->store, kAllyAgain, "Ally");
        // Skill code 1 takes the place of the default code, so that the class in this row has to
        // come from what was learnt earlier for the name.
        w.hit_on(101, kAllyAgain, 1);
        w.hit_on(101, kLocal);
    };
    // The ally's healing on `target` set to `amount`: the rows change as a
    // heal would change them.
    auto heal_on = [](EntityId target, uint64_t amount) {
        return [target, amount](World& w) {
            change_under_lock(*w.calc->store, [&](store::DataStorage& s) {
                // Sets the values through a walk for writes, so the store counts the fights as
                // edited and not as hit. The ally has hit the target before each use of this, so
                // its row exists, and the total is kept 100 above the healing of others.
                for (auto& [id, fight] : s.target_fights.edit_all()) {
                    if (id != target) continue;
                    store::ActorRow& row = fight.actors.edit()[kAlly];
                    row.other_healing = amount;
                    row.heal_amount = amount + 100;
                    row.heal_hits += 1;
                }
            });
        };
    };
    const std::vector<Case> cases = {
        {"a name's class learnt in a pass without a view, shown on another entity of that name",
         {{[](World& w) {
               // The ally is seen here with the default code while the lean world builds no view.
               // If that pass skipped learning the class, the row in the next step would lack it.
               w.hit_on(100, kLocal);
               w.hit_on(100, kAlly);
           },
           false},
          {shown_on_another_of_the_name, true}}},
        {"a boss snapshot whose fight went while no view was built, and came back",
         {{[&](World& w) {
               // The boss mode and the boss facts come before the first hit, so that this pass
               // already shows the boss and the next step finds a boss snapshot.
               mode(TargetMode::BossTargets)(w);
               change_under_lock(*w.calc->store, [](store::DataStorage& s) {
                   s.bosses.insert(kBoss);
                   s.max_hp[kBoss] = 100000;
                   s.current_hp[kBoss] = 50000;
               });
               w.hit_on(kBoss, kLocal);
           },
           true},
          {[&](World& w) {
               // Checked in both worlds before the mode moves away from the boss. Without a
               // snapshot at this point the rest of the case would prove nothing.
               EXPECT_TRUE(w.calc->boss_snapshots.contains(kBoss));
               mode(TargetMode::LastHitByMe)(w);
               w.hit_on(102, kLocal);
           },
           true},
          {[](World& w) {
               // The fight goes while the lean world builds no view. What happens to the boss
               // snapshot then must be settled in this pass, because in the next step the boss has
               // a fight again and the gap can no longer be seen.
               change_under_lock(*w.calc->store, [](store::DataStorage& s) { s.target_fights.erase(kBoss); });
               w.hit_on(103, kLocal);
           },
           false},
          {[](World& w) { w.hit_on(kBoss, kAlly); }, true}}},
        {"nothing moved since a pass without a view",
         {{[](World& w) { w.hit_on(104, kLocal); }, false}, {[](World&) {}, true}}},
        {"a name's class learnt on a world boss in a pass without a view, shown on another entity of that name",
         {{[](World& w) {
               // Each world has a name table of its own, so the code is added here, inside the
               // change. It has to be there before the pass that treats the target as a world
               // boss.
               w.calc->npc_names->field_boss_codes.insert(kWorldBossCode);
               store::set_mob_code(*w.calc->store, kWorldBoss, kWorldBossCode);
               w.hit_on(kWorldBoss, kAlly);
               w.hit_on(kWorldBoss, kLocal);
           },
           false},
          {shown_on_another_of_the_name, true}}},
        // The display filter drops a player outside the party names: a pass
        // without a view must not learn its class, shown later on another
        // entity of the name once it is in the party.
        {"a class learnt only by a player the display filter drops",
         {{[](World& w) {
               // With party names set, the stranger is left out of the view although the hit uses
               // the default code, from which a class could be learnt.
               change_under_lock(*w.calc->store, [](store::DataStorage& s) {
                   s.bound_party_names.insert("Me");
                   s.bound_party_names.insert("Ally");
               });
               store::bind_nickname_locked(*w.calc->store, kStranger, "Stranger");
               w.hit_on(106, kStranger);
               w.hit_on(106, kLocal);
           },
           false},
          {[](World& w) { w.hit_on(106, kLocal); }, false},
          {[](World& w) {
               change_under_lock(*w.calc->store, [](store::DataStorage& s) { s.bound_party_names.insert("Stranger"); });
               store::bind_nickname_locked(*w.calc->store, kStrangerAgain, "Stranger");
               // Now in the party and seen with code 1: a class shown here in the lean world but
               // not in the full one would have been learnt while the filter still dropped the
               // player.
               w.hit_on(107, kStrangerAgain, 1);
               w.hit_on(107, kLocal);
           },
           true}}},
        {"a player the display filter dropped, named in the party over the same actors",
         {{[](World& w) {
               // Here the stranger is let in later over the same fight, with no new actor in it. A
               // pass that checks only whether the actors changed would miss that the name now
               // passes the filter and its class is to be learnt.
               change_under_lock(*w.calc->store, [](store::DataStorage& s) { s.bound_party_names.insert("Me"); });
               store::bind_nickname_locked(*w.calc->store, kStranger, "Stranger");
               w.hit_on(106, kStranger);
               w.hit_on(106, kLocal);
           },
           false},
          {[](World& w) { w.hit_on(106, kLocal); }, false},
          {[](World& w) {
               change_under_lock(*w.calc->store, [](store::DataStorage& s) { s.bound_party_names.insert("Stranger"); });
               w.hit_on(106, kLocal);
           },
           false},
          {[](World& w) {
               store::bind_nickname_locked(*w.calc->store, kStrangerAgain, "Stranger");
               w.hit_on(107, kStrangerAgain, 1);
               w.hit_on(107, kLocal);
           },
           true}}},
        {"a view the display filter empties, in a pass without a view",
         {{[&](World& w) {
               // The newest fight, 109, has the stranger as its only actor, and the filter drops
               // that name. With no row left the pass cannot stay without a view, so one view
               // built after all is expected.
               change_under_lock(*w.calc->store, [](store::DataStorage& s) { s.bound_party_names.insert("Me"); });
               mode(TargetMode::MostRecent)(w);
               store::bind_nickname_locked(*w.calc->store, kStranger, "Stranger");
               w.hit_on(108, kLocal);
               w.hit_on(109, kStranger, 1);
           },
           false},
          {[](World& w) { w.hit_on(109, kLocal); }, true}},
         1},
        {"a row without a name found by a pass asked for no view, beside a healer",
         {{[](World& w) {
               w.hit_on(105, kNameless);
               w.hit_on(105, kAlly);
               w.hit_on(105, kLocal);
               change_under_lock(*w.calc->store, [](store::DataStorage& s) {
                   for (auto& [target, fight] : s.target_fights.edit_all()) {
                       if (target != 105) continue;
                       // Gives the ally a healing part beside the damage, so the view that is
                       // built after all must also have the healer's values right.
                       store::ActorRow& row = fight.actors.edit()[kAlly];
                       row.other_healing = 500;
                       row.heal_amount = 600;
                       row.heal_hits = 2;
                   }
               });
           },
           false},
          {[](World& w) { w.hit_on(105, kLocal); }, true}},
         1},
        // The healing done on the targets not shown is read only where the
        // view is built: what changed while no view was built must reach it.
        {"healing on another target changed by passes without a view, then a view",
         {{[&](World& w) {
               w.hit_on(110, kAlly);
               w.hit_on(110, kLocal);
               // Target 110 is shown here with 400, which both worlds have now read for their
               // views.
               heal_on(110, 400)(w);
           },
           true},
          {[&](World& w) {
               w.hit_on(111, kAlly);
               w.hit_on(111, kLocal);
               // The healing goes to 900 while 111 is shown and the lean world builds no view. Two
               // passes go by before the next view, which must show 900 and not the 400 read
               // earlier.
               heal_on(110, 900)(w);
           },
           false},
          {[](World& w) { w.hit_on(111, kLocal); }, false},
          {[](World& w) { w.hit_on(111, kAlly); }, true}}},
        {"healing on another target changed, then a pass asked for no view that builds it after all",
         {{[&](World& w) {
               w.hit_on(112, kAlly);
               w.hit_on(112, kLocal);
               heal_on(112, 300)(w);
           },
           true},
          {[&](World& w) {
               heal_on(112, 700)(w);
               w.hit_on(113, kLocal);
           },
           false},
          {[&](World& w) {
               // From 300 to 700 in a pass without a view, and now to 800 in one that was asked
               // for none. The nameless hit below makes it build the view after all, and that view
               // has to show 800 although the state was gathered for a pass without one.
               heal_on(112, 800)(w);
               w.hit_on(113, kNameless);
               w.hit_on(113, kAlly);
               w.hit_on(113, kLocal);
           },
           false}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The full world builds its view in each step and is the reference. The lean one leaves it
        // out where the step says so.
        World full, lean;
        for (World* w : {&full, &lean}) {
            store::set_local_player_id(*w->calc->store, kLocal);
            store::bind_nickname_locked(*w->calc->store, kLocal, "Me");
            store::bind_nickname_locked(*w->calc->store, kAlly, "Ally");
        }
        uint64_t key = 0;
        int views_built_after_all = 0;
        for (const Step& step : c.steps) {
            ++key;
            std::string views[2];
            PassKind kinds[2];
            for (World* w : {&full, &lean}) {
                // Applied before the seed count is read, so what a change draws for itself is not
                // held against the pass.
                step.change(*w);
                const uint64_t seeds_before = store::hash_seeds_drawn();
                {
                    // Both worlds use the same key within a step, so their tables get the same
                    // seeds and ties go alike.
                    const store::SideHashSeeds side(key);
                    DpsSnapshot snapshot;
                    // The lean world is asked for the state alone in the steps marked so; every
                    // other pass asks for the view.
                    const PassView view = w == &lean && !step.view_kept ? PassView::StateOnly : PassView::Build;
                    kinds[w == &lean] = compute_dps_snapshot(snapshot, *w->calc, view);
                    serialize_dps_snapshot(snapshot, views[w == &lean]);
                }
                EXPECT_EQ(store::hash_seeds_drawn(), seeds_before);
            }
            SCOPED_TRACE("step " + std::to_string(key));
            // A full pass in place of the one asked for means that the view was needed. It is
            // counted against the number the case expects, and it must equal the reference at once
            // and not just at the end.
            if (!step.view_kept && kinds[1] == PassKind::Full) {
                ++views_built_after_all;
                EXPECT_EQ(views[1], views[0]);
            }
            if (kinds[1] == PassKind::StateOnly) {
                ASSERT_TRUE(lean.calc->last_snapshot && full.calc->last_snapshot);
                // What a pass without a view should keep is the full world's snapshot with its
                // rows, battle time and world boss groups emptied. The target and boss fields in
                // the header must therefore be current.
                DpsSnapshot header = *full.calc->last_snapshot;
                header.map.clear();
                header.battle_time = 0;
                header.world_boss_groups.clear();
                EXPECT_EQ(*lean.calc->last_snapshot, header);
                // Marks the kept snapshot as lacking its rows. Without it, a pass that finds the
                // store unchanged could take the shortcut and show the empty view.
                EXPECT_TRUE(lean.calc->view_owed);
            }
        }
        EXPECT_EQ(views_built_after_all, c.views_built_after_all);
        std::string shown[2];
        std::vector<EntityId> bosses[2];
        for (int i = 0; i < 2; ++i) {
            World& w = i == 0 ? full : lean;
            // The last step used the key itself, so the closing pass takes the next one, again the
            // same for both worlds.
            const store::SideHashSeeds side(key + 1);
            DpsSnapshot snapshot;
            // Both ask for the view with no change since the last step, so whatever the lean world
            // put off has to be made up from the store and its own notes.
            compute_dps_snapshot(snapshot, *w.calc);
            serialize_dps_snapshot(snapshot, shown[i]);
            for (const auto& [boss, kept] : w.calc->boss_snapshots) bosses[i].push_back(boss);
            // Sorted because the order of the ids may differ between two calculators, while the
            // set of kept bosses must not.
            std::sort(bosses[i].begin(), bosses[i].end());
            // Whichever way the view was produced, the debt must be settled by now, or later
            // passes would keep rebuilding over an unchanged store.
            EXPECT_FALSE(w.calc->view_owed);
        }
        EXPECT_EQ(shown[1], shown[0]);
        EXPECT_EQ(bosses[1], bosses[0]);
    }
}

}  // namespace
}  // namespace analysis
