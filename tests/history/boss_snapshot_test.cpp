/*
 * Checks how a boss fight in the combat store becomes a saved record. A pass is set up, targets
 * are chosen, and each target is opened as a candidate if its duration, idle time and state allow
 * it; its skill rows are then filtered, joined with those of its adds and turned into a record.
 * Between passes the calculator remembers saved bosses and the figures of the last snapshot, so
 * repeated passes over one fixture depend on their order. Tests that open a candidate directly pin
 * the clock to the fixture's instant. The last tests cover folding rows and the finished record.
 */
#include "history/boss_snapshot.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "snapshot_fixture.h"

namespace history {
namespace {

using fixture::kBoss;
using fixture::SnapshotStore;

constexpr EntityId kAdd = 6001;
constexpr EntityId kPlayer = 1001;
constexpr EntityId kOther = 1002;

// One pass's set-up with the pass clock pinned to the fixture's instant.
SnapshotPass pinned_pass(SnapshotStore& f, bool force = false) {
    // The set-up fills the pass, then its time is overwritten. Idle times and spawn ages are thus
    // measured from the fixture's instant, and edges such as 9,999 against 10,000 ms hold on each
    // run.
    SnapshotPass pass = begin_snapshot_pass(*f.calc, force);
    pass.now_ms = f.now;
    return pass;
}

std::optional<BossCandidate> open(SnapshotStore& f, EntityId target, bool force = false) {
    // The override lasts until the function returns, so it covers both the set-up of the pass and
    // the opening of the candidate.
    common::NowOverride clock(f.now);
    SnapshotPass pass = pinned_pass(f, force);
    return open_candidate(*f.calc, pass, target);
}

// The distinct actors of the rows, so a test can compare who is present without caring about row
// order or count.
std::set<int32_t> row_actors(const std::vector<SkillRow>& rows) {
    std::set<int32_t> out;
    for (const auto& row : rows) out.insert(row.actor_id);
    return out;
}

TEST(BossSnapshotGates, DurationIdleDeadAndForce) {
    // duration runs from first to last hit and idle from the last hit to now, both in
    // milliseconds. opens says whether a candidate is expected, and final_flag whether it is
    // final.
    struct Case {
        const char* what;
        int64_t duration;
        int64_t idle;
        bool dead;
        bool force;
        bool opens;
        bool final_flag;
    };
    // Below 5,000 ms even a dead boss gives nothing. From there on a fight opens if the boss is
    // dead, if it has been idle for 10,000 ms or if the pass is forced; a live fight opens by
    // itself at 15,000 ms. Death or the idle time also makes it final, which force does not.
    const Case cases[] = {
        {"4,999 ms dead", 4999, 0, true, false, false, false},
        {"5,000 ms dead", 5000, 0, true, false, true, true},
        {"short live fight idle 9,999", 14999, 9999, false, false, false, false},
        {"short live fight idle 9,999 forced", 14999, 9999, false, true, true, false},
        {"15,000 ms live fight", 15000, 9999, false, false, true, false},
        {"idle 10,000 short fight", 5000, 10000, false, false, true, true},
        {"force never makes final", 5000, 0, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh store for each case, so a death or fight from the row before can't leak in.
        SnapshotStore f;
        f.boss(kBoss);
        f.name(kPlayer, "Aa");
        f.fight(kBoss, kPlayer, c.duration, c.idle);
        if (c.dead) f.dead(kBoss);
        const auto candidate = open(f, kBoss, c.force);
        ASSERT_EQ(candidate.has_value(), c.opens);
        if (!candidate) continue;
        EXPECT_EQ(candidate->final_flag, c.final_flag);
        EXPECT_EQ(candidate->dead, c.dead);
        EXPECT_EQ(candidate->duration_ms, c.duration);
        EXPECT_EQ(row_actors(candidate->details.skills), (std::set<int32_t>{static_cast<int32_t>(kPlayer)}));
    }
}

TEST(BossSnapshotGates, NoDamageNoRecord) {
    SnapshotStore f;
    f.boss(kBoss);
    // Duration and idle time both pass their limits, so the zero damage in the last argument is
    // what refuses the fight.
    f.fight(kBoss, kPlayer, 20000, 20000, 0);
    EXPECT_FALSE(open(f, kBoss).has_value());
}

TEST(BossSnapshotGates, UnchangedFiguresAndMembershipChange) {
    SnapshotStore f;
    f.boss(kBoss);
    f.name(kPlayer, "Aa");
    // Idle for 20,000 ms, the fight is final, yet the boss is not dead. It is therefore not put
    // among the saved targets, and later passes are held back by the snapshot mark instead.
    f.fight(kBoss, kPlayer, 6000, 20000);

    auto first = snapshot_boss_fights(*f.calc, false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].is_final);
    // The mark keeps what the next pass compares: 1000 damage by one actor, and a third figure
    // that is still 0 here.
    EXPECT_EQ(f.calc->snapshot_marks.at(kBoss), (analysis::SnapshotMark{1000, 1, 0}));
    EXPECT_TRUE(snapshot_boss_fights(*f.calc, false).empty()) << "unchanged figures";
    EXPECT_EQ(snapshot_boss_fights(*f.calc, true).size(), 1u) << "force skips the unchanged test";

    // A changed generation lets the unchanged fight through once. That pass stores a new mark, so
    // the next one is empty again.
    f.s.force_generation += 1;
    EXPECT_EQ(snapshot_boss_fights(*f.calc, false).size(), 1u) << "membership changed";
    EXPECT_TRUE(snapshot_boss_fights(*f.calc, false).empty());

    // The hit gets the time of the fight's last hit, so first and last hit stay the same and the
    // change lies in the damage and the number of actors.
    f.hit(kBoss, kOther, 10, f.now - 20000);
    EXPECT_EQ(snapshot_boss_fights(*f.calc, false).size(), 1u) << "damage and actor count changed";
}

TEST(BossSnapshotGates, DeadBossIsSavedThenReleasedWhenHitAgain) {
    SnapshotStore f;
    f.boss(kBoss);
    f.name(kPlayer, "Aa");
    // 16,000 ms is long enough to open while the boss lives. The fight can therefore become a
    // candidate again after the revival, without being dead or idle.
    f.fight(kBoss, kPlayer, 16000, 1000);
    f.dead(kBoss);

    auto records = snapshot_boss_fights(*f.calc, false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].is_final);
    EXPECT_TRUE(f.calc->saved_boss_targets.contains(kBoss));
    const store::TargetFight& fight = f.s.target_fights[kBoss];
    // The saved figures are the comparison for later passes; the boss is released when it is alive
    // and its fight has moved past them.
    EXPECT_EQ(f.calc->saved_boss_stats.at(kBoss),
              (analysis::SavedBossStats{fight.first_hit_ms, fight.last_hit_ms, fight.damage}));
    // Once the boss is saved, the mark of the running fight is no longer needed and is removed.
    EXPECT_FALSE(f.calc->snapshot_marks.contains(kBoss));
    EXPECT_TRUE(snapshot_boss_fights(*f.calc, false).empty()) << "saved";

    f.alive(kBoss);
    EXPECT_TRUE(snapshot_boss_fights(*f.calc, false).empty()) << "alive but not hit again stays saved";
    EXPECT_TRUE(f.calc->saved_boss_targets.contains(kBoss));

    // This hit is later than the saved last hit and adds damage, which together with the boss
    // being alive releases it.
    f.hit(kBoss, kPlayer, 500, f.now - 500);
    // Created after the earlier passes, so it holds just the lines of the next one.
    logging::LogCapture log;
    records = snapshot_boss_fights(*f.calc, false);
    EXPECT_EQ(log.matching("[BOSS_UNSAVE] entity=5123 removed from saved_boss_targets (revived)").size(), 1u);
    ASSERT_EQ(records.size(), 1u) << "a candidate again in the same pass";
    // Alive and idle for only 500 ms, the fight is recorded as still running.
    EXPECT_FALSE(records[0].is_final);
    EXPECT_FALSE(f.calc->saved_boss_targets.contains(kBoss));
    EXPECT_FALSE(f.calc->saved_boss_stats.contains(kBoss));
}

TEST(BossSnapshotGates, SessionChangeEmptiesTheSnapshotState) {
    SnapshotStore f;
    // Filled by hand with arbitrary values, because the test asks whether they go away and not how
    // they came about.
    f.calc->saved_boss_targets.insert(kBoss);
    f.calc->saved_boss_stats[kBoss] = {1, 2, 3};
    f.calc->snapshot_marks[kBoss] = {1, 1, 0};
    // The generation change alone does nothing to the calculator; the sync call notices it and
    // clears what belongs to the old session. Left-over entries could hold back a new boss that
    // gets the same entity id.
    f.s.store_generation += 1;
    analysis::sync_store_generation(*f.calc);
    EXPECT_TRUE(f.calc->saved_boss_targets.empty());
    EXPECT_TRUE(f.calc->saved_boss_stats.empty());
    EXPECT_TRUE(f.calc->snapshot_marks.empty());

    // Filled again, since the sync has emptied them, to check the second way of clearing: an
    // explicit reset.
    f.calc->saved_boss_stats[kBoss] = {1, 2, 3};
    f.calc->snapshot_marks[kBoss] = {1, 1, 0};
    analysis::reset_combat_data(*f.calc, true);
    EXPECT_TRUE(f.calc->saved_boss_stats.empty());
    EXPECT_TRUE(f.calc->snapshot_marks.empty());
}

TEST(BossSnapshotCandidates, ChoiceRules) {
    // Each id differs from a plain candidate in one respect, so a wrong result points to the rule
    // that broke.
    constexpr EntityId kNamedBoss = 10, kRecent = 11, kOld = 12, kNpcBoss = 13, kDummy = 14, kPlainMob = 15,
                       kNoCode = 16, kSaved = 17;
    SnapshotStore f;
    // Everyone gets the same fight, 6000 ms long and idle for 20000 ms, so differences in the
    // result come from the identity of the target. kNoCode gets nothing beyond this and must not
    // be chosen.
    for (EntityId id : {kNamedBoss, kRecent, kOld, kNpcBoss, kDummy, kPlainMob, kNoCode, kSaved})
        f.fight(id, kPlayer, 6000, 20000);
    f.boss(kNamedBoss);
    // A target that carries a name is left out even though it is marked as a boss.
    f.name(kNamedBoss, "Someone");
    f.boss(kRecent);
    // The limit is 3000 ms since the spawn: at 2999 the target is still too fresh, at exactly 3000
    // it is chosen.
    f.spawned(kRecent, f.now - 2999);
    f.boss(kOld);
    f.spawned(kOld, f.now - 3000);
    f.mob(kNpcBoss, 7000);
    f.npc(7000, true);
    // This code is chosen although its entry says it is not a boss; 7001 below has the same flag
    // and is not chosen.
    f.mob(kDummy, 2400035);
    f.npc(2400035, false);
    f.mob(kPlainMob, 7001);
    f.npc(7001, false);
    f.boss(kSaved);
    f.calc->saved_boss_targets.insert(kSaved);
    // Dead, so that the pass has no reason to release it as revived, and its saved state keeps it
    // out.
    f.dead(kSaved);

    common::NowOverride clock(f.now);
    SnapshotPass pass = pinned_pass(f);
    auto chosen = choose_candidates(*f.calc, pass);
    // Sorted because this test is about which targets are chosen, not about their order.
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<EntityId>{kOld, kNpcBoss, kDummy}));

    // A killed boss back under its id a moment ago: the fight held, from
    // before it came back, is the kill's and still to be saved.
    f.dead(kRecent);
    f.store->data.confirmed_kills.insert(kRecent);
    chosen = choose_candidates(*f.calc, pinned_pass(f));
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<EntityId>{kRecent, kOld, kNpcBoss, kDummy}));
}

TEST(BossSnapshotCandidates, IncompleteLedgerBehindTheScopeStart) {
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete ledger" : "incomplete ledger");
        SnapshotStore f;
        f.boss(kBoss);
        f.name(kPlayer, "Aa");
        // One hit lies before the scope start at 35,000 ms ago and two lie after it. The fight's
        // totals cover all three, so the figures in scope have to be rebuilt from the single hits.
        f.hit(kBoss, kPlayer, 100, f.now - 40000);
        f.hit(kBoss, kPlayer, 200, f.now - 30000);
        f.hit(kBoss, kPlayer, 300, f.now - 20000);
        // With hits missing from the ledger the part in scope can't be worked out, so no candidate
        // may open with figures that are too low or too high.
        if (!complete) f.incomplete_ledger(kBoss);
        f.calc->encounter_starts[kBoss] = f.now - 35000;
        const auto candidate = open(f, kBoss);
        ASSERT_EQ(candidate.has_value(), complete);
        if (!candidate) continue;
        EXPECT_EQ(candidate->scope_start, f.now - 35000);
        EXPECT_EQ(candidate->entry.first_hit_ms, f.now - 30000);
        // 200 + 300; the 100 from before the scope start is left out, and the first hit moves to
        // 30,000 ms ago.
        EXPECT_EQ(candidate->entry.damage, 500);
        // since is the scope start itself and not the first hit inside it, which comes 5,000 ms
        // later.
        EXPECT_EQ(candidate->since, f.now - 35000);
    }
}

// One add beside the boss fight. Its two hits lie 4000 ms apart, so its fight ends at
// add_first_offset + 4000 relative to the boss's first hit.
struct AddsCase {
    const char* what;
    int64_t add_first_offset;  // relative to the boss's first hit
    bool shared_attacker;
    bool merged;
};

TEST(BossSnapshotAdds, OverlapAndSharedAttacker) {
    // At -5000 the add's fight ends 1000 ms before the boss's begins and stays out. At -4000 it
    // ends at the very moment of the boss's first hit, and touching counts as overlap. An add hit
    // by someone else is not merged even though the times overlap.
    const AddsCase cases[] = {
        {"overlapping, shared attacker", 1000, true, true},
        {"ends before the boss's first hit", -5000, true, false},
        {"ends exactly at the boss's first hit", -4000, true, true},
        {"no shared attacker", 1000, false, false},
    };
    for (const AddsCase& c : cases) {
        SCOPED_TRACE(c.what);
        SnapshotStore f;
        f.boss(kBoss);
        f.name(kPlayer, "Aa");
        f.name(kOther, "Bb");
        const int64_t boss_first = f.now - 30000;
        f.hit(kBoss, kPlayer, 1000, boss_first);
        f.hit(kBoss, kPlayer, 1000, f.now - 20000);
        f.mob(kAdd, 7100);
        f.npc(7100, false);
        const EntityId attacker = c.shared_attacker ? kPlayer : kOther;
        f.hit(kAdd, attacker, 300, boss_first + c.add_first_offset);
        f.hit(kAdd, attacker, 200, boss_first + c.add_first_offset + 4000);

        const auto candidate = open(f, kBoss);
        ASSERT_TRUE(candidate.has_value());
        int64_t player_dmg = 0;
        size_t player_rows = 0;
        // Counts the rows as well as the damage, because an add merged as a second row would give
        // the right sum but break the one-row rule.
        for (const auto& row : candidate->details.skills) {
            if (row.actor_id != static_cast<int32_t>(kPlayer)) continue;
            player_dmg += row.dmg;
            ++player_rows;
        }
        EXPECT_EQ(player_rows, 1u) << "one row per (actor, skill, dot)";
        // The boss took 1000 + 1000 from the player and the add 300 + 200, so a merged add makes
        // it 2500.
        EXPECT_EQ(player_dmg, c.merged ? 2500 : 2000);
        // Merged adds enlarge the skill rows only; the damage of the fight entry must not grow
        // with them.
        EXPECT_EQ(candidate->entry.damage, 2000) << "the figures stay the boss's";
    }
}

TEST(BossSnapshotAdds, SwitchedOffOrExemptOrDummy) {
    // Every block below builds the same fight in its own store, so the one switch it changes
    // explains the different sum.
    const auto build = [](SnapshotStore& f) {
        f.boss(kBoss, 8000);
        f.name(kPlayer, "Aa");
        f.hit(kBoss, kPlayer, 1000, f.now - 30000);
        f.hit(kBoss, kPlayer, 1000, f.now - 20000);
        f.mob(kAdd, 2400035);  // a training dummy is no reason to refuse an add
        f.hit(kAdd, kPlayer, 500, f.now - 25000);
    };
    // Adds up all rows without looking at the actor, which works because the player is the only
    // attacker here.
    const auto player_damage = [](const BossCandidate& c) {
        int64_t sum = 0;
        for (const auto& row : c.details.skills) sum += row.dmg;
        return sum;
    };
    {
        SnapshotStore f;
        build(f);
        // 2000 on the boss plus 500 on the add. This is the baseline for the two blocks that
        // follow.
        EXPECT_EQ(player_damage(*open(f, kBoss)), 2500);
    }
    {
        SnapshotStore f;
        build(f);
        f.calc->boss_adds_enabled = 0;
        EXPECT_EQ(player_damage(*open(f, kBoss)), 2000);
    }
    {
        SnapshotStore f;
        build(f);
        // Registers the boss's own mob code as a world boss. Such a boss keeps its rows free of
        // adds while the setting is still on.
        f.world_boss_code(8000);
        EXPECT_EQ(player_damage(*open(f, kBoss)), 2000);
    }
}

// Where several adds hold a row the boss's fight lacks, the first add folded
// gives the row its hit times. Which one that is must not follow the order of
// a seeded table: that order moves with every table made before it, so the
// saved hit times would change with unrelated work. The seeds are moved on
// before each fixture.
// Builds a fixture with the boss and the player named after each of a series
// of seed moves, and expects `answer` to give the same value every time.
template <class Answer>
void expect_same_after_seed_moves(Answer answer) {
    using Value = decltype(answer(std::declval<SnapshotStore&>()));
    // Collects the distinct answers, so a size of 1 at the end means that all runs agreed. The
    // answer type must therefore have an order.
    std::set<Value> seen;
    for (uint64_t skipped : {0, 1, 2, 3, 5, 8, 13, 21}) {
        SCOPED_TRACE(fmt::format("{} seeds skipped", skipped));
        // Has to come before the fixture, because the fixture's tables take their seeds when they
        // are made.
        store::skip_hash_seeds(skipped);
        SnapshotStore f;
        f.boss(kBoss);
        f.name(kPlayer, "Aa");
        seen.insert(answer(f));
    }
    EXPECT_EQ(seen.size(), 1u);
}

TEST(BossSnapshotAdds, HitTimesOfARowOnlyAddsHoldDoNotFollowTableOrder) {
    constexpr uint32_t kAddSkill = 11020000;
    constexpr EntityId kFirstAdd = 6001;
    constexpr int kAdds = 6;
    expect_same_after_seed_moves([&](SnapshotStore& f) -> std::vector<int64_t> {
        const int64_t boss_first = f.now - 30000;
        f.hit(kBoss, kPlayer, 1000, boss_first);
        f.hit(kBoss, kPlayer, 1000, f.now - 20000);
        // Each add's two hits lie its own distance apart: the saved hit
        // times tell which add's row came first.
        for (int i = 0; i < kAdds; ++i) {
            const EntityId add = kFirstAdd + static_cast<EntityId>(i);
            f.mob(add, 7100);
            // All adds get their first hit at the same moment, so time can't decide between them
            // and the id has to.
            f.hit(add, kPlayer, 100, boss_first + 1000, kAddSkill);
            // The second hit follows after 100 ms for the first add, 200 ms for the next and so on
            // up to 600 ms, which makes each add recognisable by its hit times.
            f.hit(add, kPlayer, 100, boss_first + 1000 + 100 * (i + 1), kAddSkill);
        }
        f.npc(7100, false);

        const auto candidate = open(f, kBoss);
        if (!candidate) {
            // The lambda returns a value, so the ASSERT macros, which return nothing, can't be
            // used in it. The failure is recorded and an empty answer returned before the optional
            // is read.
            ADD_FAILURE() << "no candidate";
            return {};
        }
        const auto row = std::find_if(candidate->details.skills.begin(), candidate->details.skills.end(),
                                      [&](const SkillRow& r) { return r.code == static_cast<int32_t>(kAddSkill); });
        if (row == candidate->details.skills.end()) {
            ADD_FAILURE() << "no row of the adds' skill";
            return {};
        }
        // Six adds with two hits each make 12. The count is summed over all adds although the hit
        // times come from one of them.
        EXPECT_EQ(row->time, 2 * kAdds) << "every add's hits are counted";
        // Add 6001 has its hits 100 ms apart. {0, 600} would mean that add 6006 had been folded
        // first.
        EXPECT_EQ(row->hit_timestamps, (std::vector<int64_t>{0, 100})) << "the add of the lowest id comes first";
        return row->hit_timestamps;
    });
}

// A saved fight's skill rows, and the hit times of a row several actors fold
// into (an owner and its summons), must not follow the order of the fight's
// actor table: that order follows the table's seed, which moves with every
// table made before it.
TEST(BossSnapshotRows, OrderAndHitTimesDoNotFollowTableOrder) {
    constexpr uint32_t kOtherSkill = 11030000;
    constexpr EntityId kFirstSummon = 2001;
    constexpr int kSummons = 5;
    using Rows = std::vector<std::tuple<int32_t, int32_t, std::vector<int64_t>>>;
    // The whole list of rows is returned, so the comparison between seeds covers the order of the
    // rows and all their hit times.
    expect_same_after_seed_moves([&](SnapshotStore& f) -> Rows {
        f.name(kOther, "Bb");
        const int64_t first = f.now - 30000;
        // The other player hits first but has the higher id (1002 against 1001). Rows ordered by
        // time would start with this player, rows ordered by actor id don't.
        f.hit(kBoss, kOther, 1000, first, kOtherSkill);
        f.hit(kBoss, kOther, 1000, first + 50);
        f.hit(kBoss, kPlayer, 1000, first + 10);
        f.hit(kBoss, kPlayer, 1000, f.now - 20000, kOtherSkill);
        // Each summon hits with its owner's skill at a time of its own.
        for (int i = 0; i < kSummons; ++i) {
            const EntityId summon = kFirstSummon + static_cast<EntityId>(i);
            // The owner link makes the summon's hits count for the player, so they fold into the
            // player's row for the same skill.
            f.owner(summon, kPlayer);
            f.hit(kBoss, summon, 100, first + 1000 * (i + 1));
        }

        const auto candidate = open(f, kBoss);
        if (!candidate) {
            ADD_FAILURE() << "no candidate";
            return {};
        }
        Rows rows;
        // Actor, skill code and hit times are copied out, since these are what could change with
        // the table order.
        for (const SkillRow& row : candidate->details.skills) rows.emplace_back(row.actor_id, row.code, row.hit_timestamps);
        const auto own = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
            return std::get<0>(r) == static_cast<int32_t>(kPlayer) && std::get<1>(r) == static_cast<int32_t>(fixture::kPlayerSkill);
        });
        if (own == rows.end()) {
            ADD_FAILURE() << "no row of the owner's skill";
            return rows;
        }
        // Times count from the fight's first hit: the owner's own hit came 10 ms in, and summons
        // 2001 to 2005 hit at 1000 to 5000 ms.
        EXPECT_EQ(std::get<2>(*own), (std::vector<int64_t>{10, 1000, 2000, 3000, 4000, 5000}))
            << "the owner's hits, then each summon's in id order";
        EXPECT_EQ(std::get<0>(rows.front()), static_cast<int32_t>(kPlayer)) << "the rows come in actor-id order";
        return rows;
    });
}

TEST(BossSnapshotRetention, BossRowsRemovedAndStageLines) {
    constexpr EntityId kOtherBoss = 5200;
    SnapshotStore f;
    f.boss(kBoss);
    f.boss(kOtherBoss);
    // The attacker is itself a boss, so its row must be removed again after the rows are
    // collected.
    f.fight(kBoss, kOtherBoss, 6000, 20000);

    // The counter goes up with each actor list that is formatted. It is compared with its value
    // before the test's own calls because earlier tests may have raised it.
    const uint64_t before = stage_actor_list_count();
    {
        const auto candidate = open(f, kBoss);
        ASSERT_TRUE(candidate.has_value());
        // The candidate stays open without any rows; removing boss rows doesn't cancel the fight.
        EXPECT_TRUE(candidate->details.skills.empty());
    }
    EXPECT_EQ(stage_actor_list_count(), before) << "no actor list is formatted with trace off";

    logging::LogCapture log(logging::Level::Trace);
    const auto candidate = open(f, kBoss);
    ASSERT_TRUE(candidate.has_value());
    // The raw stage is logged before the removal and still shows attacker 5200, with b1 for a
    // boss. The next stage shows an empty list.
    EXPECT_EQ(log.matching("[SNAP_FILTER] boss=5123 stage=raw actors=[5200/''/b1/m0]").size(), 1u);
    EXPECT_EQ(log.matching("[SNAP_FILTER] boss=5123 stage=after_boss_retain actors=[]").size(), 1u);
    // One list for each of the two stage lines.
    EXPECT_EQ(stage_actor_list_count(), before + 2);
}

TEST(BossSnapshotLogs, CandidateCountAndActorListShape) {
    SnapshotStore f;
    f.name(7, "Aa");
    f.mob(9, 7100);
    std::vector<SkillRow> rows(3);
    rows[0].actor_id = 9;
    rows[1].actor_id = 7;
    rows[2].actor_id = 9;
    // Each actor is listed once, in ascending id order, although 9 has two rows and comes first.
    // An actor without a name gets empty quotes.
    EXPECT_EQ(stage_actor_list(*f.store, rows), "7/'Aa'/b0/m0 9/''/b0/m1");
    rows.push_back({});
    rows.back().actor_id = -3;
    // Ids are signed here, so -3 sorts to the front, and an id unknown to the store still gets an
    // entry.
    EXPECT_EQ(stage_actor_list(*f.store, rows), "-3/''/b0/m0 7/'Aa'/b0/m0 9/''/b0/m1");

    logging::LogCapture log(logging::Level::Trace);
    EXPECT_TRUE(snapshot_boss_fights(*f.calc, false).empty());
    // The count is logged even when there is nothing to do.
    EXPECT_EQ(log.matching("snapshot_boss_fights: 0 candidate targets").size(), 1u);
}

// A row of one hit with a fixed actor and skill. Two such rows share a key, so they are valid
// input for a fold.
SkillRow row_of(int32_t dmg, int32_t min, int32_t max) {
    SkillRow row;
    row.actor_id = 1;
    row.code = 11010000;
    row.dmg = dmg;
    row.time = 1;
    row.min_dmg = min;
    row.max_dmg = max;
    return row;
}

TEST(SkillRowFold, MinimaMaximaSumsAndSpecSlots) {
    struct Case {
        int32_t present_min, incoming_min, min;
        int32_t present_max, incoming_max, max;
    };
    // Zero is treated differently on the two sides: as the present minimum it is kept, as the
    // incoming minimum it is ignored. With 0 and 120 the result is 0, with 150 and 0 it is 150.
    const Case cases[] = {
        {0, 120, 0, 10, 20, 20},     // a present zero minimum stays
        {150, 120, 120, 30, 20, 30},  // smaller non-zero minimum wins
        {150, 0, 150, 0, 0, 0},       // an incoming zero changes nothing
        {120, 150, 120, 5, 5, 5},
    };
    for (const Case& c : cases) {
        SkillRow present = row_of(100, c.present_min, c.present_max);
        present.name = "kept";
        present.job = "검성";
        present.hit_timestamps = {1, 2};
        SkillRow incoming = row_of(50, c.incoming_min, c.incoming_max);
        incoming.name = "dropped";
        incoming.hit_timestamps = {3};
        // Changes present in place. Damage and hit count are added (100 + 50 and 1 + 1), while
        // name, job and hit times stay those of the first row.
        fold_skill_row(present, incoming);
        EXPECT_EQ(present.min_dmg, c.min);
        EXPECT_EQ(present.max_dmg, c.max);
        EXPECT_EQ(present.dmg, 150);
        EXPECT_EQ(present.time, 2);
        EXPECT_EQ(present.name, "kept");
        EXPECT_EQ(present.job, "검성");
        EXPECT_EQ(present.hit_timestamps, (std::vector<int64_t>{1, 2}));
    }

    // Five below the 32-bit maximum, so adding 100 would overflow; the sum has to stop at the
    // maximum.
    SkillRow present = row_of(std::numeric_limits<int32_t>::max() - 5, 0, 0);
    present.specs = {true, false, false, false, false};
    // The last slot is already full, and one more hit must not wrap around to a negative count.
    // The damage slots get the same check in 64 bits.
    present.spec_hits = {1, 2, 0, 0, std::numeric_limits<int32_t>::max()};
    present.spec_damage = {10, 0, 0, 0, std::numeric_limits<int64_t>::max() - 1};
    present.spec_min = {0, 50, 40, 0, 0};
    present.spec_max = {5, 50, 40, 0, 0};
    present.crit = 7;
    SkillRow incoming = row_of(100, 0, 0);
    incoming.specs = {false, true, false, false, false};
    incoming.spec_hits = {1, 1, 0, 0, 1};
    incoming.spec_damage = {5, 0, 0, 0, 5};
    incoming.spec_min = {9, 30, 0, 0, 0};
    incoming.spec_max = {9, 30, 60, 0, 0};
    incoming.crit = 3;
    fold_skill_row(present, incoming);
    EXPECT_EQ(present.dmg, std::numeric_limits<int32_t>::max()) << "saturates";
    EXPECT_EQ(present.crit, 10);
    // The flags are joined with a logical or, so a spec seen in either row stays set.
    EXPECT_EQ(present.specs, (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(present.spec_hits, (std::vector<int32_t>{2, 3, 0, 0, std::numeric_limits<int32_t>::max()}));
    EXPECT_EQ(present.spec_damage, (std::vector<int64_t>{15, 0, 0, 0, std::numeric_limits<int64_t>::max()}));
    // Slot by slot the rule for minima is the same as for the whole row: 0 against 9 stays 0, 50
    // against 30 becomes 30, and 40 against 0 stays 40.
    EXPECT_EQ(present.spec_min, (std::vector<int32_t>{0, 30, 40, 0, 0}));
    EXPECT_EQ(present.spec_max, (std::vector<int32_t>{9, 50, 60, 0, 0}));

    // A stored row may hold short lists: both sides are padded to five first.
    SkillRow short_present = row_of(1, 0, 0);
    short_present.specs = {true};
    short_present.spec_hits = {4};
    short_present.spec_damage = {40};
    short_present.spec_min = {};
    short_present.spec_max = {7};
    SkillRow short_incoming = row_of(1, 0, 0);
    short_incoming.specs = {false, false, true};
    short_incoming.spec_hits = {1, 0, 2};
    short_incoming.spec_damage = {};
    // After padding, the present minima are all zero, so 3 and 5 are not taken over.
    short_incoming.spec_min = {3, 0, 5};
    short_incoming.spec_max = {};
    fold_skill_row(short_present, short_incoming);
    EXPECT_EQ(short_present.specs, (std::vector<bool>{true, false, true, false, false}));
    // Slot by slot: 4 + 1, 0 + 0, 0 + 2, and the padded rest stays at zero.
    EXPECT_EQ(short_present.spec_hits, (std::vector<int32_t>{5, 0, 2, 0, 0}));
    EXPECT_EQ(short_present.spec_damage, (std::vector<int64_t>{40, 0, 0, 0, 0}));
    EXPECT_EQ(short_present.spec_min, (std::vector<int32_t>{0, 0, 0, 0, 0})) << "a zero minimum stays";
    EXPECT_EQ(short_present.spec_max, (std::vector<int32_t>{7, 0, 0, 0, 0}));
}

TEST(SkillRowFold, TableKeysOnActorCodeAndDot) {
    SkillRowTable table;
    SkillRow a = row_of(10, 10, 10);
    // Differs from the first row only in is_dot, which is part of the key, so it must get a row of
    // its own.
    SkillRow dot = a;
    dot.is_dot = true;
    SkillRow other = a;
    other.actor_id = 2;
    table.put(a);
    table.put(dot);
    table.put(other);
    SkillRow replace = a;
    replace.dmg = 99;
    // Same key as the first row, so the damage of 10 is replaced by 99 and no fourth row appears.
    // The fold that follows adds 10 and makes it 109.
    table.put(replace);
    table.fold(a);
    const auto rows = table.take();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dmg, 109) << "put replaces, fold adds";
    EXPECT_TRUE(rows[1].is_dot);
    EXPECT_EQ(rows[2].actor_id, 2);
}

}  // namespace
}  // namespace history

namespace history {
namespace {

TEST(BossSnapshotPass, RecordCarriesTheStagesResults) {
    SnapshotStore f;
    f.boss(kBoss, 2300171);
    f.name(kPlayer, "Aa");
    // Puts the first player in the party. The other one has a name but is not a member, and so is
    // filtered out as a stranger.
    f.party_name("Aa");
    f.name(kOther, "Stranger");
    f.hit(kBoss, kPlayer, 700, f.now - 40000);
    f.hit(kBoss, kPlayer, 300, f.now - 20000);
    f.hit(kBoss, kOther, 500, f.now - 30000);
    f.dead(kBoss);
    // Both ids point at the boss beforehand, so the zeros checked at the end show that saving the
    // dead boss cleared them.
    f.calc->last_boss_id = static_cast<int32_t>(kBoss);
    f.s.current_target_id = kBoss;

    const auto records = snapshot_boss_fights(*f.calc, false);
    ASSERT_EQ(records.size(), 1u);
    const FightRecord& r = records[0];
    // The id joins the boss's entity id with the time of the first hit, so a second fight against
    // the same entity gets a different one.
    EXPECT_EQ(r.id, fmt::format("auto_{}_{}", kBoss, f.now - 40000));
    // 700 + 300. The total follows the rows that are left after filtering and not the 1500 the
    // boss took.
    EXPECT_EQ(r.total_damage, 1000) << "the stranger's rows were filtered out";
    ASSERT_EQ(r.actors.size(), 1u);
    EXPECT_EQ(r.actors[0].nickname, "Aa");
    EXPECT_EQ(r.actors[0].job_id, 11);
    EXPECT_EQ(r.jobs, (std::vector<std::string>{"검성"}));
    EXPECT_EQ(r.details.skills.size(), 1u);
    EXPECT_EQ(r.mob_code, 2300171);
    EXPECT_TRUE(r.is_final);
    EXPECT_EQ(r.app_version, "1.1.55");
    EXPECT_EQ(f.calc->last_boss_id, 0);
    EXPECT_EQ(f.s.current_target_id, 0u);
    EXPECT_TRUE(f.calc->saved_boss_targets.contains(kBoss));
}

}  // namespace
}  // namespace history
