/*
 * Holds the accumulation of a pass's fights to expected tables, to a second way of working them
 * out, or to a calculator that has kept nothing. A pass carries fights, selected targets and a
 * mode; accumulate_scope turns them into per-actor tables, filter_displayed_actors drops actors
 * not to be shown, and complete_accumulation then adds what a state-only accumulation left out.
 * The calculator outlives a pass and keeps engagement starts, names, healing rows and room, so
 * several tests run a used one beside a new one. Where table seeds and orders are compared, the
 * seed counter is first set back to a common start.
 */
#include "analysis/scope_accumulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <shared_mutex>

#include <fmt/format.h>

#include "actor_ids_support.h"
#include "analysis/roster_snapshots.h"
#include "scope_fixture.h"

namespace analysis {
namespace {

using fixture::add_hits;
using store::EntityId;


// Gives each test a new calculator over an empty store and a pass in boss mode, so nothing kept
// passes from one test to the next. kWorldBossCode is the only field boss code, and kSummon
// belongs to kLocal. Some tests replace the members part way to start again.
class ScopeAccumulation : public ::testing::Test {
protected:
    ScopeAccumulation() {
        auto npc = std::make_shared<store::NpcNameTable>();
        npc->field_boss_codes.insert(kWorldBossCode);
        calc = new_dps_calculator(store::new_data_storage(), nullptr, npc, nullptr);
        pass.summon_owners = {{kSummon, kLocal}};
        pass.mode = static_cast<uint8_t>(TargetMode::BossTargets);
    }
    store::DataStorage& data() { return calc->store->data; }
    // A primary of 0 stands for no primary target: battle_time_of then spans the fights of the
    // selected ids together.
    void select(std::vector<EntityId> ids, EntityId primary = 0) {
        pass.selection.target_ids = std::move(ids);
        pass.selection.primary = primary;
    }

    std::unique_ptr<DpsCalculator> calc;
    PassState pass;
};

TEST(EngagementStart, WalksBackThroughGapsOfAtMostThirtySeconds) {
    struct Case {
        std::vector<int64_t> hits;
        int64_t anchor;
        int64_t start;
    };
    // From 215,000 the walk takes 200,000 (15,000 back) and stops, as 150,000 lies a further
    // 50,000 back. A gap of exactly 30,000 still joins, 30,001 does not. With no hit at or before
    // the anchor, the anchor itself comes back. The distance from INT64_MIN to 0 does not fit an
    // int64_t, so a plain subtraction would overflow in the last case, where the start has to stay
    // at 0.
    const Case cases[] = {
        {{100'000, 120'000, 150'000, 200'000, 215'000}, 215'000, 200'000},
        {{0, 30'000}, 30'000, 0},
        {{0, 30'001}, 30'001, 30'001},
        {{50'000, 60'000}, 10'000, 10'000},  // anchor before every hit
        {{}, 7, 7},
        {{INT64_MIN, 0}, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(engagement_start(c.hits, c.anchor), c.start) << c.anchor;
}

// The walk back over sorted times, against which the bucketed walk is held
// on runs whose steps fall on either side of the gap and across the bucket
// edges.
int64_t sorted_walk(std::vector<int64_t> times, int64_t anchor) {
    // Hits after the anchor play no part. They go first, because in the latest-first order below
    // they would make start - t negative and pull the start forward past the anchor.
    std::erase_if(times, [&](int64_t t) { return t > anchor; });
    std::sort(times.begin(), times.end(), std::greater<>());
    int64_t start = anchor;
    for (const int64_t t : times) {
        // Each step is measured from the hit reached last, or from the anchor at first, so an
        // anchor that is no hit itself stays the start when the nearest hit lies more than the gap
        // before it.
        if (start - t > kEngagementGapMs) break;
        start = t;
    }
    return start;
}

TEST(EngagementStart, MatchesTheSortedWalk) {
    // The fixed seed gives the same rounds on each run with one standard library, so the round
    // printed on a failure can be run again.
    std::mt19937_64 random(101);
    // The steps lie on, just below and just above the gap of 30,000, and on or next to two and
    // three times that; 0 gives two hits at the same time.
    const int64_t steps[] = {0, 1, 29'999, 30'000, 30'001, 59'999, 60'000, 90'001};
    for (int round = 0; round < 2000; ++round) {
        std::vector<int64_t> times;
        // A first time between -500,000 and 499,999 puts many rounds on negative times or across
        // zero, where a bucket found by plain division would round toward zero instead of down.
        int64_t t = static_cast<int64_t>(random() % 1'000'000) - 500'000;
        const size_t n = random() % 40;
        for (size_t i = 0; i < n; ++i) {
            t += random() % 3 == 0 ? steps[random() % std::size(steps)] : static_cast<int64_t>(random() % 40'000);
            times.push_back(t);
        }
        // The hits are mixed because engagement_start must not lean on their order. No step is
        // negative, so t still holds the latest time afterwards.
        std::shuffle(times.begin(), times.end(), random);
        // Rounds without hits, and about a quarter of the others, take an anchor up to 49,999
        // before the latest time, which may fall between hits; the rest use one of the hits. The
        // check for an empty list has to come before times[random() % times.size()], which would
        // divide by zero.
        const int64_t anchor = times.empty() || random() % 4 == 0 ? t - static_cast<int64_t>(random() % 50'000)
                                                                  : times[random() % times.size()];
        ASSERT_EQ(engagement_start(times, anchor), sorted_walk(times, anchor)) << round;
    }
}

TEST_F(ScopeAccumulation, WorldBossFlagAndEngagementCache) {
    data().mob_codes = {{100, kWorldBossCode}, {101, 2000001}};
    add_hits(data().target_fights, 100, kOther, 10, {100'000, 120'000, 150'000, 200'000, 215'000});
    add_hits(data().target_fights, 101, kOther, 10, {1000});
    DpsSnapshot snapshot;
    // The code of 101 is not among the field boss codes, so neither the flag nor a cached start
    // may come of it.
    select({101});
    limit_world_boss_engagement(*calc, pass, snapshot);
    EXPECT_FALSE(snapshot.world_boss);
    EXPECT_TRUE(calc->engagement_starts.empty());

    select({100, 101});
    limit_world_boss_engagement(*calc, pass, snapshot);
    EXPECT_TRUE(snapshot.world_boss);
    EXPECT_EQ(calc->engagement_starts.at(100), 200'000);

    // A cached start before the record's first hit is recomputed.
    calc->engagement_starts[100] = 50'000;
    // With an encounter start the walk runs back from there: 150,000 to 120,000, exactly the gap,
    // then to 100,000. From the last hit it would end at 200,000 again, so the expected value
    // shows both that the cached start was dropped and which anchor was used.
    calc->encounter_starts[100] = 150'000;
    limit_world_boss_engagement(*calc, pass, snapshot);
    EXPECT_EQ(calc->engagement_starts.at(100), 100'000);
}

TEST_F(ScopeAccumulation, SelectedTargetsFoldIntoPerActorTables) {
    // The amount is the damage of the whole row, however many times are given: three hits for 300
    // together, not 900.
    add_hits(pass.scope, 100, kLocal, 300, {1000, 2000, 3000});
    add_hits(pass.scope, 100, kSummon, 200, {1500}, 16001200);
    add_hits(pass.scope, 100, kOther, 0, {}, 17010000, true);
    store::ActorRow& healer = pass.scope[100].actors.edit()[kOther];
    healer.self_healing = 40;
    healer.other_healing = 60;
    healer.heal_amount = 110;
    healer.heal_hits = 3;
    healer.class_index = 5;
    // Three hits, the first critical.
    store::SkillStats& odd = pass.scope[100].actors.edit()[kLocal].skills[{12010000, false}];
    // These samples bypass add_hits and leave the row's damage total alone: their 7, 8 and 9
    // appear in the timeline, while the damage expected below stays 300.
    for (int64_t t : {1, 2, 3}) odd.hit_samples.push_back({t, static_cast<int32_t>(6 + t), t == 1});
    // Healing on a target not shown.
    add_hits(pass.scope, 300, kOther, 0, {});
    store::ActorRow& ally_heal = pass.scope[300].actors.edit()[kOther];
    ally_heal.self_healing = 1000;
    ally_heal.other_healing = 5;
    ally_heal.heal_amount = 6;
    ally_heal.heal_hits = 1;
    // 999 has no fight in the scope and must be passed over. 300 has one but is not selected, so
    // of its figures only the healing of others is expected to count.
    select({100, 999}, 100);
    calc->override_mode = 1;

    accumulate_scope(*calc, pass);
    const ScopeTables& t = pass.tables;
    EXPECT_EQ(t.damage.at(kLocal), 300);
    // An owned summon keeps an entry of its own here; its 200 is not added to its owner's 300.
    EXPECT_EQ(t.damage.at(kSummon), 200);
    EXPECT_EQ(t.damage.at(kOther), 0);  // an entry even without damage
    EXPECT_EQ(t.npc_damage.size(), 3u);
    EXPECT_FALSE(t.scope_members);  // a user-chosen mode
    const HealingSums& sums = t.healing.at(kOther);
    // Healing of oneself counts on shown targets only, so the 1000 on target 300 stays out. The
    // other figures are summed over both fights: 60 + 5 = 65, 110 + 6 = 116 and 3 + 1 = 4.
    EXPECT_EQ(sums.self, 40);
    EXPECT_EQ(sums.other, 65);
    EXPECT_EQ(sums.raw, 116);
    EXPECT_EQ(sums.hits, 4u);
    EXPECT_FALSE(t.healing.contains(kLocal));
    EXPECT_EQ(t.class_from_hits.at(kOther), 5);
    EXPECT_EQ(t.own_codes.at(kLocal).size(), 2u);
    EXPECT_FALSE(t.own_codes.contains(kOther));  // DOT codes only
    EXPECT_EQ(t.all_codes.at(kOther).size(), 1u);
    const HitTimeline& local = t.timelines.at(kLocal);
    // Three hits come from add_hits and three were pushed by hand. The loop does not rely on the
    // timeline's order: it picks the hand-made ones by their times of 1 to 3, far below the 1000
    // at which the others begin.
    ASSERT_EQ(local.size(), 6u);
    int odd_events = 0;
    for (const HitEvent& e : local) {
        if (e.time_ms > 5) continue;
        ++odd_events;
        EXPECT_EQ(e.kind, e.time_ms == 1 ? 1 : 0);
        EXPECT_EQ(e.value, 6 + e.time_ms);
    }
    EXPECT_EQ(odd_events, 3);
    EXPECT_TRUE(t.target_timelines.empty());

    // Timelines for each target are kept only when the pass asks for rdps; the run before left
    // that table empty.
    pass.rdps = true;
    accumulate_scope(*calc, pass);
    EXPECT_EQ(pass.tables.target_timelines.at(100).at(kLocal).size(), 6u);
}

// Every table in its iteration order (code sets and timelines included), so
// two accumulations compare in their seeds and layouts as well as their
// contents.
std::string tables_in_order(const ScopeTables& t) {
    std::string out;
    // A comma ends each id and a semicolon each set, so neighbouring sets cannot run into one
    // another in the text.
    auto ids = [&](const IdSet& set) {
        for (EntityId id : set) out += std::to_string(id) + ",";
        out += ";";
    };
    auto events = [&](const HitTimeline& timeline) {
        for (const HitEvent& e : timeline) out += fmt::format("{}/{}/{},", e.time_ms, e.value, e.kind);
        out += ";";
    };
    out += "damage:";
    for (const auto& [id, amount] : t.damage) out += fmt::format("{}={},", id, amount);
    out += " healing:";
    for (const auto& [id, h] : t.healing) out += fmt::format("{}={}/{}/{}/{},", id, h.self, h.other, h.raw, h.hits);
    out += " classes:";
    for (const auto& [id, cls] : t.class_from_hits) out += fmt::format("{}={},", id, cls);
    // all_codes comes first and own_codes second under the same label; their position tells them
    // apart.
    for (const CodeSets* codes : {&t.all_codes, &t.own_codes}) {
        out += " codes:";
        for (const auto& [id, set] : *codes) {
            out += std::to_string(id) + "=";
            for (uint32_t code : set) out += std::to_string(code) + ",";
            out += ";";
        }
    }
    out += " timelines:";
    for (const auto& [id, timeline] : t.timelines) {
        out += std::to_string(id) + "=";
        events(timeline);
    }
    out += " per target:";
    for (const auto& [target, timelines] : t.target_timelines) {
        out += std::to_string(target) + "{";
        for (const auto& [id, timeline] : timelines) {
            out += std::to_string(id) + "=";
            events(timeline);
        }
        out += "}";
    }
    out += " npc:";
    ids(t.npc_damage);
    out += " train:";
    // An absent set adds nothing and an empty one adds a semicolon, so the two do not compare
    // equal. The difference matters: an empty set lets nobody through, an absent one sets no
    // limit.
    if (t.train_set) ids(*t.train_set);
    out += " members:";
    if (t.scope_members) ids(*t.scope_members);
    return out;
}

// A pass that may end without a view accumulates the state first and the
// rest once it needs the view: completed after the display filter, its
// tables are those of a full accumulation and the filter, in content, order
// and the seeds drawn. The fixture has a summon, an actor with DOT codes
// only, rows without hits (alone and after a row with hits), healers shown
// and not, an actor the filter drops, a player target and a boss.
TEST_F(ScopeAccumulation, StateFirstThenTheRestEqualsAFullAccumulation) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint8_t override_mode;
        bool rdps;
    };
    // The modes differ in who may count: an override of 0 leaves the mode automatic, with a set of
    // scope members, and train mode lets only the actors of pass.own through. With rdps the
    // completion has the timelines per target to fill as well.
    const Case cases[] = {
        {"last hit", static_cast<uint8_t>(TargetMode::LastHitByMe), static_cast<uint8_t>(TargetMode::LastHitByMe),
         false},
        {"last hit, rDPS", static_cast<uint8_t>(TargetMode::LastHitByMe),
         static_cast<uint8_t>(TargetMode::LastHitByMe), true},
        {"automatic, scope members", static_cast<uint8_t>(TargetMode::AllTargets), 0, true},
        {"train", static_cast<uint8_t>(TargetMode::TrainTargets), static_cast<uint8_t>(TargetMode::TrainTargets),
         true},
    };
    constexpr EntityId kStranger = 33, kQuiet = 34, kEarly = 35, kLate = 36, kPlayerTarget = 40, kBossActor = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answers[2];
        uint64_t drawn[2];
        uint64_t start = 0;
        for (int variant = 0; variant < 2; ++variant) {
            // Both from the same place in the seed sequence.
            if (variant == 0) start = store::hash_seeds_drawn();
            // In the second variant the unsigned difference wraps: with start at 10 and the
            // counter at 25 it is 2^64 - 15, which brings 25 back to 10.
            store::skip_hash_seeds(start - store::hash_seeds_drawn());
            auto npc = std::make_shared<store::NpcNameTable>();
            // The calculator and the pass are made anew after the counter is set back, so the
            // tables inside them take the same seeds in both variants. Made before it, they would
            // differ between the two and so would the orders compared below.
            calc = new_dps_calculator(store::new_data_storage(), nullptr, npc, nullptr);
            pass = PassState{};
            pass.summon_owners = {{kSummon, kLocal}};
            pass.mode = c.mode;
            pass.rdps = c.rdps;
            calc->override_mode = c.override_mode;
            // A known party name gives the filter something to judge by: Stranger matches nothing
            // and is dropped, while the ids without a name in pass.names stay.
            data().bound_party_names = {"Friend"};
            data().bosses.insert(kBossActor);
            data().players.insert(kPlayerTarget);
            pass.names = {{kLocal, "Me"}, {kOther, "Friend"}, {kStranger, "Stranger"}};
            pass.own = IdSet{kLocal, kSummon};
            for (EntityId target : {100u, 101u, kPlayerTarget}) {
                // The first time depends on the target (1100, 1101 and 1040), so a hit filed under
                // the wrong target shows in the timelines.
                add_hits(pass.scope, target, kLocal, 300, {1000 + target, 2000, 3000});
                add_hits(pass.scope, target, kLocal, 30, {2500}, 12010000);
                add_hits(pass.scope, target, kSummon, 200, {1500}, 16001200);
                add_hits(pass.scope, target, kOther, 5, {1700}, 17010000, true);
                add_hits(pass.scope, target, kStranger, 50, {1800, 1900}, 13010000);
                add_hits(pass.scope, target, kBossActor, 70, {1600});
            }
            // Rows without hits: alone, and before and after a row with
            // hits of the same actor (whichever target comes first).
            add_hits(pass.scope, 100, kQuiet, 0, {});
            add_hits(pass.scope, 101, kQuiet, 0, {}, 17020000);
            add_hits(pass.scope, 101, kStranger, 0, {}, 13020000);
            add_hits(pass.scope, 100, kEarly, 9, {1200});
            add_hits(pass.scope, 101, kEarly, 0, {});
            add_hits(pass.scope, 100, kLate, 0, {}, 13010000, true);
            add_hits(pass.scope, 101, kLate, 9, {1300});
            // The two healers get different sums, 60 plus their id, and the filter drops one of
            // them, so healing mixed up between them or wrongly kept would show in the comparison.
            for (EntityId healer : {kOther, kStranger}) {
                store::ActorRow& row = pass.scope[100].actors.edit()[healer];
                row.other_healing = 60 + healer;
                row.heal_amount = 110;
                row.heal_hits = 3;
                row.class_index = 5;
            }
            // Healing on a target not shown.
            add_hits(pass.scope, 300, kOther, 0, {});
            pass.scope[300].actors.edit()[kOther].other_healing = 7;
            select({100, 101, kPlayerTarget, 999}, 100);

            if (variant == 0) {
                accumulate_scope(*calc, pass);
                filter_displayed_actors(*calc, pass, kLocal);
            } else {
                // The filter runs between the two parts, when only damage and classes are filled.
                // The completion must then add codes for the actors that are left and not bring
                // back kStranger's, which the other variant filters out after the fact.
                accumulate_scope(*calc, pass, Accumulation::State);
                filter_displayed_actors(*calc, pass, kLocal);
                complete_accumulation(*calc, pass);
            }
            // The counter itself can be compared, without a difference, as both variants set out
            // from start.
            drawn[variant] = store::hash_seeds_drawn();
            answers[variant] = tables_in_order(pass.tables);
        }
        EXPECT_EQ(answers[1], answers[0]);
        EXPECT_EQ(drawn[1], drawn[0]);
        EXPECT_NE(answers[0].find("healing:"), std::string::npos);
    }
}

// Emptying the tables in place leaves them as assigning a new set does:
// each table's seed, and the seeds drawn in all.
TEST(ScopeTablesReset, TakesTheSeedsOfAnAssignedNewSet) {
    // The optional sets are not in this list, since they may hold no table at all; train_set is
    // checked for being gone instead.
    auto seeds = [](const ScopeTables& t) {
        return std::vector<uint64_t>{t.damage.seed(),    t.healing.seed(),  t.class_from_hits.seed(),
                                     t.all_codes.seed(), t.own_codes.seed(), t.timelines.seed(),
                                     t.target_timelines.seed(), t.npc_damage.seed()};
    };
    std::vector<uint64_t> taken[2];
    uint64_t drawn[2];
    const uint64_t start = store::hash_seeds_drawn();
    for (int in_place = 0; in_place < 2; ++in_place) {
        // Each round begins at start and draws the same up to the reset. Equal seeds afterwards
        // therefore mean that reset_scope_tables hands the tables their new seeds in the order in
        // which the assignment does.
        store::skip_hash_seeds(start - store::hash_seeds_drawn());
        ScopeTables t;
        // Some content and an engaged set are needed to see that the reset empties the tables and
        // does not just reseed them.
        t.damage[5] = 1;
        t.npc_damage.insert(5);
        t.train_set.emplace();
        const uint64_t before = store::hash_seeds_drawn();
        if (in_place) {
            reset_scope_tables(t);
        } else {
            t = ScopeTables{};
        }
        drawn[in_place] = store::hash_seeds_drawn() - before;
        taken[in_place] = seeds(t);
        EXPECT_TRUE(t.damage.empty());
        EXPECT_TRUE(t.npc_damage.empty());
        EXPECT_FALSE(t.train_set);
    }
    EXPECT_EQ(taken[1], taken[0]);
    EXPECT_EQ(drawn[1], drawn[0]);
}

// The memory an accumulation hands back to the calculator (nodes, owed
// lists, actor keys) is taken by the next one with nothing of it left:
// after a larger pass of other actors and fights, state first and the rest
// give the tables, orders and seeds a calculator that never ran one gives.
TEST_F(ScopeAccumulation, KeptRoomOfAnEarlierPassLeavesNothingBehind) {
    // The larger pass has 40 actors on each of three targets, 120 rows with a skill code for each
    // actor, and shares no target or code with the smaller one. Whatever stayed behind would thus
    // show as a foreign entry or a longer list.
    auto fill = [](PassState& p, bool larger) {
        p.summon_owners = {{kSummon, kLocal}};
        p.mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
        p.names = {{kLocal, "Me"}, {kOther, "Friend"}};
        p.own = IdSet{kLocal, kSummon};
        if (larger) {
            for (EntityId target : {100u, 101u, 102u}) {
                for (EntityId actor = 50; actor < 90; ++actor) {
                    add_hits(p.scope, target, actor, 10 + actor, {1000 + actor}, 11010000 + actor);
                }
            }
            p.selection.target_ids = {100, 101, 102};
        } else {
            add_hits(p.scope, 200, kLocal, 300, {1000, 2000}, 12010000);
            add_hits(p.scope, 200, kSummon, 40, {1500}, 16001200);
            add_hits(p.scope, 200, kOther, 5, {1700}, 17010000, true);
            p.selection.target_ids = {200};
        }
        p.selection.primary = p.selection.target_ids.front();
    };
    std::string answers[2];
    uint64_t drawn[2];
    size_t owed[2];
    const uint64_t start = store::hash_seeds_drawn();
    for (int used = 0; used < 2; ++used) {
        calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        calc->override_mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
        data().bound_party_names = {"Friend"};
        if (used) {
            PassState earlier;
            fill(earlier, true);
            accumulate_scope(*calc, earlier, Accumulation::State);
            give_back_pass_room(*calc, earlier);
            EXPECT_TRUE(earlier.tables.damage.empty());
            EXPECT_TRUE(earlier.accumulated.empty());
        }
        // Set back only now, after the calculator and any earlier pass have drawn their seeds, so
        // that later is made at the same place of the sequence in both rounds.
        store::skip_hash_seeds(start - store::hash_seeds_drawn());
        PassState later;
        fill(later, false);
        accumulate_scope(*calc, later, Accumulation::State);
        // Counted between the state part and the completion, while codes are still owed. Entries
        // left from the 120 rows of the earlier pass would make these lists longer than a new
        // calculator's, even if the finished tables came out alike.
        owed[used] = later.owed_codes.all.size() + later.owed_codes.own.size() + later.owed_codes.own_keys.size();
        filter_displayed_actors(*calc, later, kLocal);
        complete_accumulation(*calc, later);
        drawn[used] = store::hash_seeds_drawn();
        answers[used] = tables_in_order(later.tables);
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(owed[1], owed[0]);
    EXPECT_EQ(drawn[1], drawn[0]);
}

// The attribution keeps each owner's name class between passes while the
// kept names and the kept roster classes stand. After each change below a
// calculator that ran passes before it must attribute as a new one does,
// and the change must move the answer (the spirit's damage to its owner or
// apart).
TEST(ScopeAccumulationNames, EveryNameAndRosterChangeReachesTheAttribution) {
    static constexpr EntityId kOwner = 20, kSpirit = 500, kTarget = 100;
    // Runs passes over one fixed fight and keeps its calculator, and with it whatever the
    // calculator caches, between them. A World that has run passes is compared with a new one
    // brought to the same names and classes, so a stale cache shows as a difference.
    struct World {
        std::unique_ptr<DpsCalculator> calc =
            new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        ScopeTable scope;

        World() {
            // A named Elementalist (two own class skills) and an unnamed
            // spirit of that class hitting the same target.
            add_hits(scope, kTarget, kOwner, 300, {1000}, 16010000);
            add_hits(scope, kTarget, kOwner, 30, {1100}, 16020000);
            add_hits(scope, kTarget, kSpirit, 50, {1200}, 16990001);
            std::unique_lock lock(calc->store->mutex);
            calc->store->data.mob_codes[kSpirit] = 2920130;
            calc->store->data.class_by_name["Ally"] = 6;
            calc->store->data.class_by_name["Ranger"] = 2;
        }
        // The damage keys of a pass that reads the kept names and roster
        // classes, as the meter pass does.
        std::vector<std::pair<EntityId, int64_t>> pass() {
            PassState pass;
            {
                // Held while the names are taken from the store's data, and released at the end of
                // the block, before the accumulation starts.
                std::shared_lock lock(calc->store->mutex);
                pass.names.take(calc->names, calc->store->data);
            }
            pass.roster_classes.use_cache(calc->roster_classes);
            pass.mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
            calc->override_mode = pass.mode;
            // Each pass works on a copy, so the World's own fights stay the same and only a change
            // of name or roster class can move the answer.
            pass.scope = scope;
            pass.selection.target_ids = {kTarget};
            pass.selection.primary = kTarget;
            accumulate_scope(*calc, pass, Accumulation::State);
            // Sorted because the table's own order depends on its seed, which differs between a
            // used World and a fresh one. The pairs carry the amounts, so it shows whether the
            // spirit's 50 is listed apart from the owner's 300 + 30.
            std::vector<std::pair<EntityId, int64_t>> keys(pass.tables.damage.begin(), pass.tables.damage.end());
            std::sort(keys.begin(), keys.end());
            return keys;
        }
    };
    using Change = std::function<void(World&)>;
    // The returned change keeps the name as a bare pointer, which holds because the cases below
    // pass string literals.
    auto roster = [](const char* name, store::ClassIndex cls) {
        return [=](World& w) {
            std::unique_lock lock(w.calc->store->mutex);
            w.calc->store->data.class_by_name[name] = cls;
        };
    };
    auto rename = [](const char* name) {
        return [=](World& w) { store::bind_nickname_locked(*w.calc->store, kOwner, name); };
    };
    struct Case {
        const char* name;
        Change start;
        std::vector<Change> changes;
    };
    // Ally starts with class 6 and Ranger with 2, so the steps go from one class to the other and
    // back, or from a name without a roster class to Ally. The way back catches a cache that
    // notices only the first change.
    const std::vector<Case> cases = {
        {"the roster's class of the owner's name", rename("Ally"), {roster("Ally", 2), roster("Ally", 6)}},
        {"the owner renamed", rename("Ally"), {rename("Ranger"), rename("Ally")}},
        {"a name that is no nickname, then a real one", rename("1234"), {rename("Ally")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World used;
        c.start(used);
        (void)used.pass();
        // The pass before this one fills the caches and this one can read them, so the answer to
        // compare with may already come from kept state.
        auto before = used.pass();
        for (const Change& change : c.changes) {
            // Brought to the same state as the used World by replaying the start and the changes
            // up to and including the current one, but without a pass in between, so it has
            // nothing stale to read.
            World fresh;
            c.start(fresh);
            for (const Change& earlier : c.changes) {
                earlier(fresh);
                // Both loops go over the same vector by reference, so equal addresses mean the
                // same change. With a copy in either loop the addresses would differ and the
                // replay would run on through the later changes.
                if (&earlier == &change) break;
            }
            change(used);
            const auto after = used.pass();
            EXPECT_EQ(after, fresh.pass());
            EXPECT_NE(after, before);
            // Each change is held against the step before it, not against the start, since a
            // second change may lead back to the first answer, as with class 6 to 2 to 6.
            before = after;
        }
    }
}

// The state's part alone: damage and classes as a full accumulation has
// them, the rest empty.
TEST_F(ScopeAccumulation, StateFirstFillsDamageAndClassesOnly) {
    add_hits(pass.scope, 100, kLocal, 300, {1000, 2000});
    add_hits(pass.scope, 100, kOther, 20, {1500}, 17010000);
    store::ActorRow& healer = pass.scope[100].actors.edit()[kOther];
    healer.other_healing = 60;
    healer.class_index = 5;
    select({100}, 100);
    calc->override_mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
    pass.mode = calc->override_mode;
    accumulate_scope(*calc, pass, Accumulation::State);
    const ScopeTables& t = pass.tables;
    EXPECT_EQ(t.damage.at(kLocal), 300);
    EXPECT_EQ(t.damage.at(kOther), 20);
    EXPECT_EQ(t.class_from_hits.at(kOther), 5);
    // kOther's healing of 60 is already in the scope, so the empty table shows that the state part
    // leaves it for the completion.
    EXPECT_TRUE(t.healing.empty());
    EXPECT_TRUE(t.npc_damage.empty());
    EXPECT_TRUE(t.all_codes.empty());
    EXPECT_TRUE(t.timelines.empty());
    complete_accumulation(*calc, pass);
    EXPECT_EQ(t.healing.at(kOther).other, 60);
    EXPECT_EQ(t.timelines.at(kLocal).size(), 2u);
    EXPECT_EQ(t.all_codes.at(kOther).size(), 1u);
}

// The healing on targets not shown is read from rows the calculator keeps
// between passes: after each change of the fights the sums equal those of a
// calculator that never saw an earlier pass.
TEST_F(ScopeAccumulation, KeptHealingRowsFollowEveryChangeOfTheFights) {
    constexpr EntityId kHealer2 = 21;
    // Sets the figures outright instead of adding to them, and fills in actor_id because
    // edit()[actor] may have just made the row.
    auto heal = [](store::TargetFight& fight, EntityId actor, uint64_t other, uint64_t raw, uint32_t hits) {
        store::ActorRow& row = fight.actors.edit()[actor];
        row.actor_id = actor;
        row.other_healing = other;
        row.heal_amount = raw;
        row.heal_hits = hits;
    };
    add_hits(pass.scope, 100, kLocal, 300, {1000});
    add_hits(pass.scope, 300, kLocal, 50, {2000});
    heal(pass.scope[300], kOther, 5, 6, 1);
    add_hits(pass.scope, 400, kLocal, 70, {3000});
    heal(pass.scope[400], kHealer2, 7, 8, 2);
    select({100}, 100);
    calc->override_mode = 1;
    // Copied before the first step, so it keeps kOther's healing of others at 5 while the live
    // fight goes up to 105.
    const store::TargetFight first_300 = pass.scope.at(300);

    // The steps build on each other, each starting from the scope the former left. They aim at
    // what kept rows could get wrong: a change under the same id, a replaced fight, an older copy,
    // a vanished id, and a fight that goes from not shown to shown.
    struct Step {
        const char* change;
        std::function<void(ScopeTable&)> apply;
    } steps[] = {
        {"nothing", [](ScopeTable&) {}},
        {"more healing on a fight not shown",
         [&](ScopeTable& scope) { scope.at(300).actors.edit_row(kOther)->other_healing += 100; }},
        {"a healer's rows moved to another id",
         [&](ScopeTable& scope) {
             // The key and the row's actor_id have to change together. Fight 400 has no row for
             // kOther, so try_emplace inserts one; with the key already there it would leave the
             // old row as it is.
             auto& rows = scope.at(400).actors.edit();
             auto row = rows.extract(kHealer2);
             rows.try_emplace(kOther, row.mapped()).first->second.actor_id = kOther;
         }},
        {"a fight started anew under its id",
         [&](ScopeTable& scope) {
             // The empty fight drops the row moved to kOther in the step before; kHealer2 then
             // comes back with 1 in each figure.
             scope[400] = store::TargetFight{};
             add_hits(scope, 400, kLocal, 10, {4000});
             heal(scope[400], kHealer2, 1, 1, 1);
         }},
        {"an earlier copy of a fight back in the scope", [&](ScopeTable& scope) { scope[300] = first_300; }},
        {"a fight gone", [](ScopeTable& scope) { scope.erase(300); }},
        {"an older copy under a new id, another fight changed",
         [&](ScopeTable& scope) {
             // 300 is gone by now, so the copy brings kOther's 5 back under an id not used before,
             // while the healing hits on 400 go from one to two.
             scope[500] = first_300;
             scope.at(400).actors.edit_row(kHealer2)->heal_hits += 1;
         }},
        {"a fight gone while another changed",
         [&](ScopeTable& scope) {
             // kOther's 5 has to go with fight 500 in the same step in which kHealer2's healing on
             // 400 rises from 1 to 10.
             scope.erase(500);
             scope.at(400).actors.edit_row(kHealer2)->other_healing += 9;
         }},
        {"the fight not shown shown now", [&](ScopeTable&) { select({100, 400}, 100); }},
        {"all fights gone, a new one under an old id",
         [&](ScopeTable& scope) {
             // After the clear nothing of the old fights may count. 400 returns with new figures
             // for kOther, whose 3 is the value checked after the loop.
             scope.clear();
             select({100}, 100);
             add_hits(scope, 100, kLocal, 1, {5000});
             add_hits(scope, 400, kLocal, 1, {5000});
             heal(scope[400], kOther, 3, 4, 5);
         }},
    };
    for (const Step& step : steps) {
        step.apply(pass.scope);
        accumulate_scope(*calc, pass);
        // The new calculator shares the store and the npc names but has run no pass, so its sums
        // can come only from the fights themselves. The copied pass brings filled tables along,
        // which the accumulation empties before it counts.
        auto fresh = new_dps_calculator(calc->store, nullptr, calc->npc_names, nullptr);
        fresh->override_mode = calc->override_mode;
        PassState fresh_pass = pass;
        accumulate_scope(*fresh, fresh_pass);
        const auto& kept = pass.tables.healing;
        const auto& expected = fresh_pass.tables.healing;
        // Equal sizes and the presence of each expected healer together make the key sets equal,
        // so a healer left over from an earlier step fails here.
        EXPECT_EQ(kept.size(), expected.size()) << step.change;
        for (const auto& [actor, sums] : expected) {
            ASSERT_TRUE(kept.contains(actor)) << step.change;
            EXPECT_EQ(kept.at(actor).other, sums.other) << step.change;
            EXPECT_EQ(kept.at(actor).raw, sums.raw) << step.change;
            EXPECT_EQ(kept.at(actor).hits, sums.hits) << step.change;
        }
    }
    // The last step's fight shows the third healer's figures.
    EXPECT_EQ(pass.tables.healing.at(kOther).other, 3);
}

TEST_F(ScopeAccumulation, ModesDecideTheTrainAndScopeMemberSets) {
    add_hits(pass.scope, 100, kLocal, 10, {1000});
    add_hits(pass.scope, 100, kOther, 10, {1000});
    add_hits(pass.scope, 300, kOther, 0, {});
    pass.scope[300].actors.edit()[kOther].other_healing = 9;
    select({100}, 100);

    // Train without a local player: nothing passes.
    pass.mode = static_cast<uint8_t>(TargetMode::TrainTargets);
    // pass.own is still empty and decides who gets through in train mode, so both actors' hits on
    // the selected target are left out.
    accumulate_scope(*calc, pass);
    EXPECT_TRUE(pass.tables.damage.empty());
    EXPECT_TRUE(pass.tables.healing.empty());  // an empty member set counts nobody

    pass.own = IdSet{kLocal, kSummon};
    accumulate_scope(*calc, pass);
    // kSummon is allowed too but has no row, and kOther is not allowed, so kLocal's entry is the
    // one left.
    EXPECT_EQ(pass.tables.damage.size(), 1u);

    // The automatic boss mode limits the healing elsewhere to the members.
    calc->override_mode = 0;
    // kOther healed 9 on target 300, which is not selected. Being neither among the own ids nor in
    // the roster it is no scope member, so the 9 counts only after the roster names it.
    pass.mode = static_cast<uint8_t>(TargetMode::BossTargets);
    accumulate_scope(*calc, pass);
    ASSERT_TRUE(pass.tables.scope_members);
    EXPECT_FALSE(pass.tables.healing.contains(kOther));
    pass.roster = {kOther};
    accumulate_scope(*calc, pass);
    EXPECT_EQ(pass.tables.healing.at(kOther).other, 9);
    // A boss never counts as an actor, nor does its healing elsewhere.
    data().bosses.insert(kOther);
    // kOther is still in the roster at this point, so being a boss outweighs being a member.
    accumulate_scope(*calc, pass);
    EXPECT_FALSE(pass.tables.damage.contains(kOther));
    EXPECT_FALSE(pass.tables.healing.contains(kOther));
}

TEST_F(ScopeAccumulation, DisplayedActorFilterRules) {
    data().bound_party_names = {"Friend"};
    data().live_party = {31};
    struct Case {
        EntityId actor;
        bool shown;
    };
    data().class_by_name["Classed"] = 2;
    // 31, 32 and kOther share the name Stranger, so what keeps the first two cannot be their name.
    // 34's name is no party name and is known only from class_by_name, and 33 has no name at all.
    pass.names = {{30, "Friend"}, {31, "Stranger"}, {32, "Stranger"}, {kOther, "Stranger"}, {34, "Classed"}};
    pass.summon_owners[40] = 30;  // a friend's summon
    pass.roster = {32};
    for (EntityId id : {kLocal, kSummon, 30u, 31u, 32u, kOther, 33u, 34u, 40u}) pass.tables.damage[id] = 1;
    // Entries in the other tables have to go with the dropped actor, or its class and codes would
    // outlive its damage.
    pass.tables.class_from_hits[kOther] = 1;
    pass.tables.own_codes[kOther] = {1};
    filter_displayed_actors(*calc, pass, kLocal);
    const Case cases[] = {
        {kLocal, true}, {kSummon, true}, {30, true}, {31, true},  // live party
        {32, true},                                                // roster
        {kOther, false}, {33, true},                               // nameless stays
        {34, true},                                                // a name with a class
        {40, true},
    };
    for (const Case& c : cases) EXPECT_EQ(pass.tables.damage.contains(c.actor), c.shown) << c.actor;
    EXPECT_TRUE(pass.tables.class_from_hits.empty());
    EXPECT_TRUE(pass.tables.own_codes.empty());

    // A world boss keeps everyone.
    pass.world_boss = true;
    // The call above removed kOther, so it has to be put back before the second one can show that
    // it stays.
    pass.tables.damage[kOther] = 1;
    filter_displayed_actors(*calc, pass, kLocal);
    EXPECT_TRUE(pass.tables.damage.contains(kOther));
}

// The store holds neither party names nor roster classes, so there is nothing to measure a named
// stranger against and it stays. In the test above the same name is dropped, as Friend is known
// there.
TEST_F(ScopeAccumulation, DisplayedActorFilterWithoutPartyNamesShowsEveryone) {
    pass.names = {{kOther, "Stranger"}};
    pass.tables.damage[kOther] = 1;
    filter_displayed_actors(*calc, pass, kLocal);
    EXPECT_TRUE(pass.tables.damage.contains(kOther));
}

// The filter asks the store instead of copying its party tables; it still
// draws the seeds the copies drew, or every table made after it would get
// another seed (and order) than before.
TEST_F(ScopeAccumulation, DisplayedActorFilterDrawsTheSeedsOfTheCopies) {
    data().bound_party_names = {"Friend"};
    data().live_party = {31};
    data().nicknames[31] = "Friend";
    // The copies are made here only to count what they draw; their total is the number the filter
    // has to match.
    const uint64_t before = store::hash_seeds_drawn();
    (void)collect_party_nicknames(*calc->store);
    (void)clone_store_id_list(*calc->store);
    (void)collect_flagged_player_ids(*calc->store);
    const uint64_t copies = store::hash_seeds_drawn() - before;
    pass.names = {{31, "Friend"}, {kOther, "Stranger"}};
    pass.tables.damage[kOther] = 1;
    pass.tables.damage[31] = 1;
    // Read anew just before the filter, since building the names and damage entries above may draw
    // seeds as well.
    const uint64_t start = store::hash_seeds_drawn();
    filter_displayed_actors(*calc, pass, kLocal);
    EXPECT_EQ(store::hash_seeds_drawn() - start, copies);
    EXPECT_FALSE(pass.tables.damage.contains(kOther));
}

TEST_F(ScopeAccumulation, BattleTime) {
    add_hits(pass.scope, 5, kOther, 1, {12'000, 74'500});
    add_hits(pass.scope, 6, kOther, 1, {1'000, 9'000});
    add_hits(pass.scope, 7, kOther, 1, {5'000, 20'000});
    select({5, 6, 7}, 5);
    // With a primary target its fight alone counts: 74,500 - 12,000. Over all three fights it
    // would be 74,500 - 1,000 = 73,500.
    EXPECT_EQ(battle_time_of(pass), 62'500);
    select({6, 7});
    // Without a primary the span runs over the selected fights together, from 1,000 in fight 6 to
    // 20,000 in fight 7; it is not the sum of their own lengths, 8,000 + 15,000.
    EXPECT_EQ(battle_time_of(pass), 19'000);
    select({8}, 8);
    // A primary without a fight in the scope gives 0, as does an empty selection below.
    EXPECT_EQ(battle_time_of(pass), 0);
    select({});
    EXPECT_EQ(battle_time_of(pass), 0);
    pass.mode = static_cast<uint8_t>(TargetMode::TrainTargets);
    // In train mode the span comes from the actors' timelines, although no target is selected: 900
    // - 100 across both actors. The first list is out of order, so its first entry cannot be taken
    // for its earliest.
    pass.tables.timelines[1] = {{300, 1, 0}, {100, 1, 0}};
    pass.tables.timelines[2] = {{900, 1, 0}};
    EXPECT_EQ(battle_time_of(pass), 800);
}

}  // namespace
}  // namespace analysis
