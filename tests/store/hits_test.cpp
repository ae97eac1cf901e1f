/*
 * Checks how the store turns hit packets into figures. record_hit settles who is credited, then
 * updates the target's fight, the actor's row, the per-skill figures, the hit ledger and, when
 * asked, the replay events; the tests read these back from one store with a fixed clock. Other
 * tests drive the pieces below it directly: add_hit_to_row, SpecSlot, SharedList and LedgerHits,
 * comparing compact storage with plain counts and making sure held copies do not change. The last
 * tests cover the heal log, whose pending entries point into it by index and must follow when old
 * entries are dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "common/clock.h"
#include "epoch_support.h"
#include "hit_support.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/local_player.h"

namespace store {
namespace {

// A fresh store for each test, with the clock fixed at kT0. The lookups use at(), so a missing
// target, actor or skill throws and fails the test instead of creating an empty entry that would
// read as zero.
class HitTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    const ActorRow& row(EntityId target, EntityId actor) { return s.target_fights.at(target).actors.at(actor); }
    // Direct hits and damage-over-time ticks of one skill code are separate entries, so the flag
    // is part of the key.
    const SkillStats& skill(EntityId target, EntityId actor, SkillCode code, bool dot = false) {
        return row(target, actor).skills.at({code, dot});
    }
};

// This and the two helpers below flatten one property of the samples into a vector, which the
// matchers can compare and print as a whole.
std::vector<int64_t> times_of(const SharedList<HitSample>& list) {
    std::vector<int64_t> out;
    for (const HitSample& hit : list.items()) out.push_back(hit.at_ms());
    return out;
}
std::vector<int32_t> amounts_of(const SharedList<HitSample>& list) {
    std::vector<int32_t> out;
    for (const HitSample& hit : list.items()) out.push_back(hit.amount);
    return out;
}
std::vector<bool> crits_of(const SharedList<HitSample>& list) {
    std::vector<bool> out;
    for (const HitSample& hit : list.items()) out.push_back(hit.crit());
    return out;
}

TEST_F(HitTest, CountsTotalsSpecialsAndMultiHits) {
    // The hit brings two amounts, 100 for the main hit and 50 for the multi-hits. Totals use 150,
    // while the smallest, largest and specialisation figures use 100.
    HitPacket p = hit(1, 100, 100, kT0 + 500);
    p.seq = 7;
    p.multi_hits = 2;
    p.multi_damage = 50;
    p.specials = {2, 2, 0, 12, 11, 10};  // a code listed twice counts once
    p.spec_flags[1] = true;
    record_hit(store, p, true);

    // The reference is read again after the second hit below. With no copy of the fights held, the
    // store updates this same record in place.
    const TargetFight& fight = s.target_fights.at(100);
    EXPECT_EQ(fight.damage, 150);
    EXPECT_EQ(fight.first_hit_ms, kT0 + 500);
    EXPECT_EQ(fight.last_hit_ms, kT0 + 500);
    EXPECT_EQ(fight.last_seq, 7);
    EXPECT_EQ(fight.target_id, 100u);
    EXPECT_EQ(row(100, 1).damage, 150);
    EXPECT_EQ(row(100, 1).actor_id, 1u);
    EXPECT_EQ(row(100, 1).class_index, 0);  // learned from the class skill before the row is written

    const SkillStats& st = skill(100, 1, 11'010'000);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(st.damage, 150u);
    EXPECT_EQ(st.min_amount, 100);
    EXPECT_EQ(st.max_amount, 100);
    EXPECT_EQ(st.crit, 1u);
    EXPECT_EQ(st.back, 1u);
    const SkillExtras& ex = st.extras();
    EXPECT_EQ(ex.smite, 1u);
    EXPECT_EQ(ex.powershard, 1u);
    // One check for all the marks that were not sent: the sum of the counters is zero only if none
    // of them was raised.
    EXPECT_EQ(st.front + ex.block + ex.parry + ex.perfect + ex.def_perfect + ex.double_hit + ex.endure + ex.restore, 0u);
    EXPECT_EQ(ex.multi_hit_count, 1u);
    EXPECT_EQ(ex.multi_hit_damage, 50u);
    EXPECT_EQ(ex.multi_hit_hits, 2u);
    EXPECT_EQ(st.spec().spec_hits[1], 1u);
    EXPECT_EQ(st.spec().spec_damage[1], 100u);  // the main hit only
    EXPECT_EQ(st.spec().spec_min[1], 100);
    EXPECT_TRUE(st.spec().spec_seen[1]);
    EXPECT_FALSE(st.spec().spec_seen[0]);
    // The sample holds the whole 150, unlike min_amount and max_amount, which ignore the multi-hit
    // part.
    EXPECT_THAT(amounts_of(st.hit_samples), ::testing::ElementsAre(150));
    EXPECT_THAT(crits_of(st.hit_samples), ::testing::ElementsAre(true));

    ASSERT_EQ(s.replay_recorder.event_ring.size(), 1u);
    EXPECT_EQ(std::get<replay::HitEvent>(s.replay_recorder.event_ring[0]).amount, 150);
    EXPECT_EQ(s.damage_generation.load(), 1u);
    // The ledger keeps single hits per target, while hit_ledger_len counts them over all targets
    // and is what the limit is checked against.
    ASSERT_EQ(s.hit_ledger.at(100).hits.size(), 1u);
    EXPECT_EQ(s.hit_ledger.at(100).hits[0].attributed_actor, 1u);
    EXPECT_EQ(s.hit_ledger_len, 1u);

    // An earlier, smaller hit replayed later: lowers the first time and the
    // minimum, keeps the last time, pushes no replay event.
    HitPacket early = hit(1, 100, 30, kT0 + 100);
    // The sequence number is higher although the time is earlier. last_seq moves to 8 while
    // last_hit_ms stays, so the two do not have to come from the same hit.
    early.seq = 8;
    record_hit(store, early, false);
    EXPECT_EQ(fight.first_hit_ms, kT0 + 100);
    EXPECT_EQ(fight.last_hit_ms, kT0 + 500);
    EXPECT_EQ(fight.last_seq, 8);
    EXPECT_EQ(fight.damage, 180);
    EXPECT_EQ(st.min_amount, 30);
    EXPECT_EQ(st.max_amount, 100);
    EXPECT_EQ(row(100, 1).last_hit_ms, kT0 + 500);
    EXPECT_EQ(s.replay_recorder.event_ring.size(), 1u);
    EXPECT_EQ(s.latest_hit_ms, kT0 + 500);
}

// The special codes are read once a hit for the replay event, the ledger and
// the row: each keeps its own range of them (the ledger 0 to 15, the row's
// marks 0 to 31), and codes past both are dropped by all three.
TEST(HitSpecialCodes, EventLedgerAndRowReadTheSameCodes) {
    // ledger_codes has bit c set for code c. Codes 12, 2 and 12 give 0x1000 | 0x0004 = 0x1004, the
    // repeat adding nothing; of 15, 16 and 31 only 15 fits, as 0x8000.
    struct Case {
        HitSpecials specials;
        uint16_t ledger_codes;
        bool critical;
        uint32_t smite;
    } cases[] = {
        {{}, 0, false, 0},
        {{2}, 0x0004, true, 0},
        {{12, 2, 12}, 0x1004, true, 1},
        {{15, 16, 31}, 0x8000, false, 0},
        {{32, 200, 2}, 0x0004, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.specials.begin(), c.specials.end())));
        // A new store per case keeps the counters at zero before the hit, so the expected values
        // need no running sum.
        StoreHandle fresh = new_data_storage();
        HitPacket p = hit(1, 100, 40, kT0);
        p.specials = c.specials;
        p.spec_flags[0] = true;
        p.spec_flags[3] = true;
        record_hit(*fresh, p, true);
        const DataStorage& f = fresh->data;
        ASSERT_EQ(f.hit_ledger.at(100).hits.size(), 1u);
        const LedgerHit& kept = f.hit_ledger.at(100).hits[0];
        EXPECT_EQ(kept.special_codes, c.ledger_codes);
        // Flags 0 and 3 were set, so bits 0 and 3 are expected, the lowest bit being flag 0.
        EXPECT_EQ(kept.spec_marks, 0b01001);
        ASSERT_EQ(f.replay_recorder.event_ring.size(), 1u);
        EXPECT_EQ(std::get<replay::HitEvent>(f.replay_recorder.event_ring[0]).critical, c.critical);
        const SkillStats& st = f.target_fights.at(100).actors.at(1).skills.at({kGladiatorSkill, false});
        EXPECT_EQ(st.crit, c.critical ? 1u : 0u);
        EXPECT_EQ(st.extras().smite, c.smite);
        EXPECT_EQ(st.spec().spec_hits[0], 1u);
        EXPECT_EQ(st.spec().spec_hits[3], 1u);
    }
}

// The ledger keeps the hit's five specialisation flags as bits, flag k in
// bit k, for every set of them.
TEST(HitSpecialCodes, LedgerKeepsEverySetOfSpecialisationFlags) {
    StoreHandle fresh = new_data_storage();
    for (unsigned marks = 0; marks < 32; ++marks) {
        HitPacket p = hit(1, 100, 40, kT0 + marks);
        // Five flags give 32 sets. For marks = 5, binary 00101, flags 0 and 2 are set.
        for (int k = 0; k < 5; ++k) p.spec_flags[k] = (marks & (1u << k)) != 0;
        record_hit(*fresh, p, false);
    }
    const LedgerHits& kept = fresh->data.hit_ledger.at(100).hits;
    ASSERT_EQ(kept.size(), 32u);
    unsigned marks = 0;
    // The walk runs in the order of recording, so the running number is the very set of flags that
    // the hit was given.
    for (const LedgerHit& h : kept) EXPECT_EQ(h.spec_marks, marks++);
}

TEST_F(HitTest, DotTicksKeptApartAndCreditedToKnownPlayerOwner) {
    // Summon 5 belongs to actor 1, who is a known player, and summon 6 to actor 2, who is not.
    // Only the first pair may move tick damage to the owner.
    s.summon_owner[5] = 1;
    s.summon_owner[6] = 2;
    s.players.insert(1);

    HitPacket direct = hit(1, 100, 10, kT0);
    HitPacket tick = hit(1, 100, 20, kT0);
    tick.dot = true;
    HitPacket summon_tick = hit(5, 100, 40, kT0);
    summon_tick.dot = true;
    HitPacket summon_direct = hit(5, 100, 80, kT0);
    HitPacket stranger_tick = hit(6, 100, 160, kT0);  // owner 2 is not a known player
    stranger_tick.dot = true;
    // The order matters to the ledger checks below, where index 2 is the tick of summon 5 and
    // index 3 its direct hit.
    for (const auto& p : {direct, tick, summon_tick, summon_direct, stranger_tick}) record_hit(store, p, false);

    EXPECT_EQ(skill(100, 1, 11'010'000, false).damage, 10u);
    // The owner's own tick of 20 and the summon's 40 meet in one entry. With the direct 10 the row
    // comes to 70.
    EXPECT_EQ(skill(100, 1, 11'010'000, true).damage, 60u);
    EXPECT_EQ(row(100, 1).damage, 70);
    EXPECT_EQ(row(100, 5).damage, 80);  // direct hits stay with the summon
    EXPECT_EQ(row(100, 6).damage, 160);
    // Ownership alone is not enough: the tick of summon 6 stays with 6, and no row is made for its
    // owner.
    EXPECT_FALSE(s.target_fights.at(100).actors.contains(2));

    const auto& ledger = s.hit_ledger.at(100).hits;
    ASSERT_EQ(ledger.size(), 5u);
    // The ledger keeps both sides, the entity that hit and the actor it was credited to, so a
    // credited tick can still be traced to its summon.
    EXPECT_EQ(ledger[2].source_actor, 5u);
    EXPECT_EQ(ledger[2].attributed_actor, 1u);
    EXPECT_EQ(ledger[3].attributed_actor, 5u);
}

TEST_F(HitTest, AliasCreditsTheCanonicalActor) {
    // Entity 9 is another id of actor 1. The damage goes to row 1, while the ledger still names 9
    // as the source.
    s.self_aliases[9] = 1;
    record_hit(store, hit(9, 100, 10, kT0), false);
    EXPECT_EQ(row(100, 1).damage, 10);
    EXPECT_FALSE(s.target_fights.at(100).actors.contains(9));
    EXPECT_EQ(s.hit_ledger.at(100).hits[0].source_actor, 9u);
}

TEST_F(HitTest, MpRestoreOnlyRaisesLatestTimeAndReplays) {
    logging::LogCapture capture{logging::Level::Trace};
    HitPacket p = hit(1, 2, 300, kT0 + 40);
    // Kind 2 is handled before any damage is counted: the hit makes no fight, ledger entry or
    // heal, and the damage generation stays put. It still moves the latest hit time and reaches
    // the replay.
    p.resource_kind = 2;
    record_hit(store, p, true);
    EXPECT_EQ(s.latest_hit_ms, kT0 + 40);
    EXPECT_EQ(s.replay_recorder.event_ring.size(), 1u);
    EXPECT_TRUE(s.target_fights.empty());
    EXPECT_TRUE(s.hit_ledger.empty());
    EXPECT_TRUE(s.heal_log.empty());
    EXPECT_EQ(s.damage_generation.load(), 0u);
    EXPECT_EQ(capture.matching("[MP_RESTORE] actor=1 target=2 skill=11010000 amount=300 — dropped").size(), 1u);
}

// The resource kind does not make a heal by itself. Coming from an actor who is no known player,
// the 70 is booked as damage, and the row's heal amount stays 0.
TEST_F(HitTest, UnacceptedHealPacketCountsAsDamage) {
    HitPacket p = hit(1, 2, 70, kT0, 20'000'000);  // no class skill: the actor is no known player
    p.resource_kind = 1;
    record_hit(store, p, false);
    EXPECT_EQ(s.target_fights.at(2).damage, 70);
    EXPECT_EQ(row(2, 1).heal_amount, 0u);
    EXPECT_TRUE(s.heal_log.empty());
}

TEST_F(HitTest, RegenLogsASelfHealAndCountsOnlyPositiveValues) {
    HitPacket gives = hit(1, 100, 10, kT0);
    gives.regen = 40;
    record_hit(store, gives, false);
    HitPacket takes = hit(1, 100, 10, kT0);
    // The row and the skill treat a negative value differently: the row skips it and stays at 40
    // with one heal hit, while the skill adds it and comes to 40 - 5 = 35.
    takes.regen = -5;
    record_hit(store, takes, false);

    EXPECT_EQ(row(100, 1).regen, 40);
    EXPECT_EQ(row(100, 1).heal_hits, 1u);
    EXPECT_EQ(skill(100, 1, 11'010'000).extras().regen, 35);
    ASSERT_EQ(s.heal_log.size(), 1u);
    EXPECT_EQ(s.heal_log[0].amount, 40u);
    // The actor is both healer and target, since regen goes to the one who hits and not to target
    // 100.
    EXPECT_EQ(s.heal_log[0].healer, 1u);
    EXPECT_EQ(s.heal_log[0].target, 1u);
    EXPECT_EQ(s.heal_log[0].ts_ms, kT0);  // the store clock
    ASSERT_EQ(s.pending_heals.size(), 1u);
    // The pending entry refers to its line in heal_log by index, here 0, so both lists have to be
    // kept in step.
    EXPECT_EQ(s.pending_heals[0].heal_log_index, 0u);
}

TEST_F(HitTest, RowClassFromNameWinsEntityClassFillsOnlyUnknown) {
    s.nicknames[1] = "Abc";
    // The entity class is set before the hit. The skill used belongs to another class, yet the row
    // takes 4, so a class already known for the entity wins over the one the skill suggests.
    s.class_by_entity[1] = 4;
    record_hit(store, hit(1, 100, 1, kT0), false);
    EXPECT_EQ(row(100, 1).class_index, 4);  // unknown row takes the entity class

    s.class_by_entity[1] = 5;
    record_hit(store, hit(1, 100, 1, kT0), false);
    EXPECT_EQ(row(100, 1).class_index, 4);  // a known class is not replaced by it

    // A class found through the nickname is stronger than both: it replaces the 4 the row already
    // has, where the entity's 5 could not.
    s.class_by_name["Abc"] = 2;
    record_hit(store, hit(1, 100, 1, kT0), false);
    EXPECT_EQ(row(100, 1).class_index, 2);
}

// The class a row takes from its actor's nickname follows every change of
// the name and of the roster's classes, however often the actor hit before.
TEST_F(HitTest, RowClassFromNameFollowsRenamesAndRosterChanges) {
    // No step expects 7 from a name, so reading 7 proves that the row fell back to the entity
    // class.
    constexpr ClassIndex kEntityClass = 7;
    s.class_by_entity[1] = kEntityClass;  // what a row without a name class takes
    s.class_by_name = {{"Abc", 2}, {"Def", 3}};
    s.nicknames[1] = "Abc";
    struct Step {
        const char* what;
        std::function<void()> change;
        ClassIndex expected;
    };
    // The steps build on each other and must stay in this order. The last one, for instance,
    // relies on "Abc" having class 4 from the step before it.
    const Step steps[] = {
        {"named", [] {}, 2},
        {"renamed", [&] { s.nicknames[1] = "Def"; }, 3},
        {"the name's class changed", [&] { s.class_by_name["Def"] = 6; }, 6},
        {"the name taken away", [&] { s.nicknames.erase(1); }, kEntityClass},
        {"a name bound again", [&] { bind_nickname(s, 1, "Abc", false, false); }, 2},
        {"the roster's classes cleared", [&] { s.class_by_name.clear(); }, kEntityClass},
        {"the name's class added back", [&] { s.class_by_name["Abc"] = 4; }, 4},
        {"another actor took the name", [&] { s.nicknames[2] = "Abc"; s.nicknames[1] = "Ghi"; }, kEntityClass},
    };
    // Targets go up by two per step, 100 to 115 over the eight steps. Old rows would not do: a row
    // with a known class keeps it when only the entity class is left, which would hide the
    // fallback.
    EntityId target = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Two fresh rows: the second hit is answered from what the first one kept.
        record_hit(store, hit(1, target, 1, kT0), false);
        // This repeats the lookup with nothing changed in between, so a remembered answer has to
        // be as right as a fresh one.
        record_hit(store, hit(1, target + 1, 1, kT0), false);
        EXPECT_EQ(row(target, 1).class_index, step.expected);
        EXPECT_EQ(row(target + 1, 1).class_index, step.expected);
        target += 2;
    }
}

// Many actors hitting in turn: each row takes its own actor's name class,
// never that of another actor hit before it.
TEST_F(HitTest, RowClassFromNameIsEachActorsOwn) {
    // Neighbouring actors have different classes through actor % 8, so an answer left over from
    // the actor just before would show.
    constexpr EntityId kActors = 300;
    for (EntityId actor = 1; actor <= kActors; ++actor) {
        const std::string name = "P" + std::to_string(actor);
        s.nicknames[actor] = name;
        s.class_by_name[name] = static_cast<ClassIndex>(actor % 8);
    }
    // All actors hit the first target before any hits the second, so 299 others come between the
    // two hits of one actor.
    for (EntityId target : {100u, 101u}) {
        for (EntityId actor = 1; actor <= kActors; ++actor) record_hit(store, hit(actor, target, 1, kT0), false);
    }
    for (EntityId target : {100u, 101u}) {
        for (EntityId actor = 1; actor <= kActors; ++actor) {
            EXPECT_EQ(row(target, actor).class_index, actor % 8) << "actor " << actor << " target " << target;
        }
    }
}

TEST_F(HitTest, HeldNicknameIsTakenForANamelessActor) {
    // Actor 1 has no name, so the held one is used up and leaves the map. Actor 2 already has a
    // name, and its held one stays untouched.
    s.held_nicknames[1] = "Held";
    s.held_nicknames[2] = "Other";
    s.nicknames[2] = "Named";
    record_hit(store, hit(1, 100, 1, kT0), false);
    record_hit(store, hit(2, 100, 1, kT0), false);
    EXPECT_FALSE(s.held_nicknames.contains(1));
    EXPECT_TRUE(s.held_nicknames.contains(2));
}

TEST_F(HitTest, LedgerLimitWarnsOncePerTargetAndStillCounts) {
    logging::LogCapture capture{logging::Level::Warn};
    // Setting the counter by hand puts the store one entry below the limit without recording that
    // many hits.
    s.hit_ledger_len = kHitLedgerLimit - 1;
    record_hit(store, hit(1, 100, 5, kT0), false);  // the last entry that fits
    EXPECT_EQ(s.hit_ledger_len, kHitLedgerLimit);
    EXPECT_TRUE(s.hit_ledger.at(100).complete);

    // Both targets are refused three times, yet two warnings are expected: the warning belongs to
    // the moment a target's ledger becomes incomplete.
    for (int i = 0; i < 3; ++i) {
        record_hit(store, hit(1, 100, 5, kT0), false);
        record_hit(store, hit(1, 200, 5, kT0), false);
    }
    EXPECT_EQ(s.hit_ledger.at(100).hits.size(), 1u);
    EXPECT_TRUE(s.hit_ledger.at(200).hits.empty());
    EXPECT_FALSE(s.hit_ledger.at(100).complete);
    EXPECT_FALSE(s.hit_ledger.at(200).complete);
    EXPECT_EQ(s.hit_ledger_len, kHitLedgerLimit);
    // All four hits of 5 are counted here though the ledger holds one. The limit costs the
    // single-hit record, not the totals.
    EXPECT_EQ(s.target_fights.at(100).damage, 20);
    EXPECT_EQ(skill(200, 1, 11'010'000).hits, 3u);
    auto warnings = capture.matching("[IDENTITY_LEDGER_LIMIT]");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("target=100 late attribution repair disabled for incomplete ledger"), std::string::npos);
    EXPECT_NE(warnings[1].find("target=200 "), std::string::npos);

    // Removing a ledger gives back as many entries as it held, here one. A second call finds
    // nothing and must not subtract again.
    remove_hit_ledger(s, 100);
    EXPECT_EQ(s.hit_ledger_len, kHitLedgerLimit - 1);
    remove_hit_ledger(s, 100);  // gone already
    EXPECT_EQ(s.hit_ledger_len, kHitLedgerLimit - 1);
    // The counter is put out of step on purpose, at 0 with two hits in the ledger. Subtracting 2
    // from an unsigned 0 would wrap to a huge length and leave the ledger full for good.
    s.hit_ledger_len = 0;
    s.hit_ledger[300].hits.push_back(LedgerHit{});
    s.hit_ledger[300].hits.push_back(LedgerHit{});
    remove_hit_ledger(s, 300);  // never below 0
    EXPECT_EQ(s.hit_ledger_len, 0u);
}

TEST_F(HitTest, HeldCopyOfHitListsDoesNotChange) {
    record_hit(store, hit(1, 100, 10, kT0), false);
    HashMap<EntityId, TargetFight> copy;
    {
        // Copies of the fights are taken under the shared lock, the way a reader beside the
        // writing store has to do it.
        std::shared_lock lock(store.mutex);
        copy = s.target_fights;
    }
    // A second way of holding: share() on the list itself, next to the copy of the whole map.
    auto held = skill(100, 1, 11'010'000).hit_samples.share();
    // Fifty further hits with amounts 20 to 69 make the live list grow to 51 while both holders
    // still see the single 10.
    for (int i = 0; i < 50; ++i) record_hit(store, hit(1, 100, 20 + i, kT0 + i), false);

    const SkillStats& copied = copy.at(100).actors.at(1).skills.at({11'010'000, false});
    EXPECT_THAT(amounts_of(copied.hit_samples), ::testing::ElementsAre(10));
    EXPECT_THAT(times_of(copied.hit_samples), ::testing::ElementsAre(kT0));
    EXPECT_THAT(crits_of(copied.hit_samples), ::testing::ElementsAre(false));
    EXPECT_THAT(amounts_of(held), ::testing::ElementsAre(10));
    EXPECT_EQ(skill(100, 1, 11'010'000).hit_samples.size(), 51u);
    EXPECT_EQ(skill(100, 1, 11'010'000).hit_samples.items().back().amount, 69);
}

// Spec figures kept in the slot while every marked hit carries the same
// marks, and in a block once one brings other marks: the same figures as a
// per-mark count. Sample lists held in the list, then in a block, shared at
// each size: a held copy keeps what it saw.
TEST(CompactSkillRow, SpecSlotAndSampleListMatchPlainCounts) {
    // The first four hits bring mark 1 or none, and the fifth is the first with other marks. At
    // the end mark 1 has the hits 300, 100, 500 and 200: count 4, sum 1100, smallest 100, largest
    // 500.
    const std::vector<std::pair<uint8_t, int32_t>> hits = {{0b00010, 300}, {0, 999}, {0b00010, 100}, {0b00010, 500},
                                                           {0b10011, 200}, {0b00001, 50}};
    SpecSlot slot;
    SpecFigures want;
    for (size_t n = 0; n < hits.size(); ++n) {
        const auto [marks, amount] = hits[n];
        // Taken before the hit is added, to show further down that writing to the slot leaves an
        // earlier copy alone.
        SpecSlot before = slot;
        slot.add_hit(marks, amount);
        for (int k = 0; k < 5; ++k) {
            // A hit adds to each mark it carries. The unmarked 999 adds to none, so it must not
            // appear as a largest amount.
            if ((marks >> k & 1) == 0) continue;
            want.spec_hits[k] += 1;
            want.spec_damage[k] += static_cast<uint64_t>(amount);
            want.spec_min[k] = std::min(want.spec_min[k], amount);
            want.spec_max[k] = std::max(want.spec_max[k], amount);
            want.spec_seen[k] = true;
        }
        const SpecFigures got = slot.get();
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(testing::Message() << "hit " << n << " mark " << k);
            EXPECT_EQ(got.spec_hits[k], want.spec_hits[k]);
            EXPECT_EQ(got.spec_damage[k], want.spec_damage[k]);
            EXPECT_EQ(got.spec_min[k], want.spec_min[k]);
            EXPECT_EQ(got.spec_max[k], want.spec_max[k]);
            EXPECT_EQ(got.spec_seen[k], want.spec_seen[k]);
        }
        SpecSlot copy = slot;
        // No hit in the list carries mark 2, so if the slot showed it as seen, this copy would
        // share its storage.
        copy.add_hit(0b00100, 7);  // a copy is its own
        EXPECT_FALSE(slot.get().spec_seen[2]);
        // The copy from before the hit must lag by one when the hit carried mark 1 and by nothing
        // otherwise.
        EXPECT_EQ(before.get().spec_hits[1], want.spec_hits[1] - ((marks >> 1) & 1u));  // nor does a copy change
    }
    EXPECT_FALSE(SpecSlot().any());

    SharedList<HitSample> list;
    std::vector<SharedList<HitSample>> held;
    for (int i = 0; i < 8; ++i) {
        // Sharing comes before the push, so held[i] is taken at size i and has to keep exactly the
        // amounts 0 to i - 1.
        held.push_back(list.share());
        list.push_back(HitSample{kT0 + i, i, i % 2 == 0});
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(held[i].size(), static_cast<size_t>(i));
        for (int j = 0; j < i; ++j) EXPECT_EQ(held[i].items()[j].amount, j);
    }
    EXPECT_THAT(amounts_of(list), ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
    EXPECT_THAT(times_of(SharedList<HitSample>(std::move(list))).back(), kT0 + 7);
}

// A held copy of the fights shares their rows until the store changes a
// fight: then only that fight's rows are copied, and the copy keeps what it saw.
// However the actor's row came into a fight (its own hit, rows folded from
// another entity, a fight dropped and made again, a reset of the fights), a
// class change reaches every fight holding one and no other actor's rows.
TEST_F(HitTest, ClassChangeReachesEveryFightHoldingTheActor) {
    using Classes = std::map<EntityId, ClassIndex>;
    // Gives target and class for the fights that hold a row of the actor. The ordered map makes
    // the comparison independent of the order in which the store walks its fights.
    auto classes_of = [&](EntityId actor) {
        Classes out;
        for (const auto& [target, fight] : s.target_fights) {
            if (auto r = fight.actors.find(actor); r != fight.actors.end()) out[target] = r->second.class_index;
        }
        return out;
    };
    for (EntityId target : {100u, 101u, 102u}) record_hit(store, hit(1, target, 10, kT0), false);
    record_hit(store, hit(2, 101, 10, kT0), false);
    record_hit(store, hit(3, 103, 10, kT0), false);
    // Actor 1 never hits target 103; its row there comes from folding actor 3 into it, and class
    // changes must find that fight too.
    move_actor_rows(s, 3, 1);
    // Fight 102 is dropped and made again by the next hit, so the actor has to be found in the new
    // fight and not in the old one.
    s.target_fights.erase(102);
    record_hit(store, hit(1, 102, 10, kT0 + 1), false);
    const Classes other = classes_of(2);

    set_entity_class(store, 1, 4);
    EXPECT_EQ(classes_of(1), (Classes{{100, 4}, {101, 4}, {102, 4}, {103, 4}}));
    EXPECT_EQ(classes_of(2), other);
    // A second change shows that the first did not use up the knowledge of which fights hold the
    // actor.
    set_entity_class(store, 1, 5);
    EXPECT_EQ(classes_of(1), (Classes{{100, 5}, {101, 5}, {102, 5}, {103, 5}}));

    // The fights and classes cleared as a reset clears them, then new fights.
    s.target_fights.clear();
    s.class_by_entity.clear();
    // After the clear, actor 1 is in 100 again and in 104 for the first time. Targets 101 to 103
    // must not come back through anything remembered from earlier.
    for (EntityId target : {100u, 104u}) record_hit(store, hit(1, target, 10, kT0 + 2), false);
    set_entity_class(store, 1, 2);
    EXPECT_EQ(classes_of(1), (Classes{{100, 2}, {104, 2}}));
}

// Three things are checked for each write: the held copy keeps its figures, the store's figures do
// change, and the addresses of the row tables tell which fights were really copied.
TEST_F(HitTest, HeldFightsKeepTheirRowsWhileTheStoreWrites) {
    auto marked = [](HitPacket p) {
        p.spec_flags[0] = true;
        return p;
    };
    record_hit(store, marked(hit(1, 100, 10, kT0)), false);
    record_hit(store, hit(1, 200, 10, kT0), false);
    // The figures reach from the fight down to a skill's samples and marks, so sharing at any of
    // these depths would show. The number of skills is included because the first skill alone need
    // not reveal a new one.
    auto figures = [](const TargetFight& fight) {
        const ActorRow& r = fight.actors.at(1);
        const SkillStats& first = r.skills.begin()->second;
        return std::make_tuple(fight.actors.size(), r.damage, r.class_index, r.skills.size(), first.hits,
                               first.hit_samples.size(), first.spec().spec_hits[0]);
    };
    struct Case {
        const char* name;
        std::function<void()> write;
        // True when the write also changes fight 200. That holds for the class change, since actor
        // 1 has a row in both fights; a hit on 100 leaves the rows of 200 shared.
        bool other_fight_too;
    };
    const Case cases[] = {
        {"hit by the same actor", [&] { record_hit(store, hit(1, 100, 20, kT0 + 1), false); }, false},
        {"spec-marked hit", [&] { record_hit(store, marked(hit(1, 100, 20, kT0 + 1)), false); }, false},
        {"new skill of the same actor", [&] { record_hit(store, hit(1, 100, 5, kT0 + 1, 11'020'000), false); }, false},
        {"hit by a new actor", [&] { record_hit(store, hit(2, 100, 30, kT0 + 1), false); }, false},
        {"class change", [&] { set_entity_class(store, 1, static_cast<ClassIndex>(row(100, 1).class_index + 1)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy lives for one case only. Its end releases the rows, so the next case begins
        // with the store as their sole holder.
        HashMap<EntityId, TargetFight> copy;
        {
            std::shared_lock lock(store.mutex);
            copy = s.target_fights;
        }
        // Without this the later address checks would prove nothing: the plain copy has to start
        // out sharing the rows with the store.
        ASSERT_EQ(&copy.at(100).actors.rows(), &s.target_fights.at(100).actors.rows());
        const auto seen = figures(copy.at(100));
        const auto seen_other = figures(copy.at(200));
        c.write();
        EXPECT_EQ(figures(copy.at(100)), seen);
        EXPECT_EQ(figures(copy.at(200)), seen_other);
        EXPECT_NE(figures(s.target_fights.at(100)), seen);
        EXPECT_NE(&copy.at(100).actors.rows(), &s.target_fights.at(100).actors.rows());
        EXPECT_EQ(&copy.at(200).actors.rows() != &s.target_fights.at(200).actors.rows(), c.other_fight_too);
    }
    // No copy held: the rows change in place.
    const ActorTable::Map* rows = &s.target_fights.at(100).actors.rows();
    record_hit(store, hit(3, 100, 1, kT0 + 2), false);
    EXPECT_EQ(&s.target_fights.at(100).actors.rows(), rows);
    // Actors 1 and 3, and actor 2 from the case with a new actor.
    EXPECT_EQ(s.target_fights.at(100).actors.size(), 3u);
}

// The total is the main amount plus the multi-hit damage, held within the 32-bit range. -20 + 5
// gives -15, while INT32_MAX + 1 stays at INT32_MAX; a plain int addition would overflow there,
// which is undefined.
TEST(HitTotal, SaturatesInsteadOfWrapping) {
    struct Case {
        int32_t amount, multi_damage, total;
    } cases[] = {
        {100, 50, 150},
        {-20, 5, -15},
        {INT32_MAX, 1, INT32_MAX},
        {INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MIN, -1, INT32_MIN},
    };
    for (const auto& c : cases) {
        HitPacket p;
        p.amount = c.amount;
        p.multi_damage = c.multi_damage;
        EXPECT_EQ(hit_total(p), c.total) << c.amount << " + " << c.multi_damage;
    }
}

TEST(AddHitToRow, PerSkillSumsSaturate) {
    ActorRow row;
    HitPacket p = hit(1, 2, INT32_MAX, kT0);
    p.multi_hits = 1;
    p.multi_damage = INT32_MAX;
    p.regen = INT32_MAX;
    p.spec_flags[0] = true;
    // The total of one hit is already held at INT32_MAX. Two of them sum to 4294967294, one below
    // UINT32_MAX, so the third is what proves that the skill's damage stops at the top.
    for (int i = 0; i < 3; ++i) add_hit_to_row(row, p);
    const SkillStats& st = row.skills.at({p.skill_code, false});
    EXPECT_EQ(st.damage, UINT32_MAX);
    EXPECT_EQ(st.extras().multi_hit_damage, UINT32_MAX);
    EXPECT_EQ(st.extras().regen, INT32_MAX);
    EXPECT_THAT(amounts_of(st.hit_samples), ::testing::ElementsAre(INT32_MAX, INT32_MAX, INT32_MAX));
    // The specialisation damage and the row's regen are 64 bits wide and keep the full 6442450941,
    // while the skill's own regen stops at INT32_MAX.
    EXPECT_EQ(st.spec().spec_damage[0], 3 * static_cast<uint64_t>(INT32_MAX));
    EXPECT_EQ(row.regen, 3 * static_cast<int64_t>(INT32_MAX));
    EXPECT_EQ(row.heal_hits, 3u);

    HitPacket negative = hit(1, 2, -10, kT0);
    ActorRow other;
    add_hit_to_row(other, negative);
    // Damage is unsigned, so a negative hit adds nothing to it. The amount still shows in
    // min_amount.
    EXPECT_EQ(other.skills.at({negative.skill_code, false}).damage, 0u);
    EXPECT_EQ(other.skills.at({negative.skill_code, false}).min_amount, -10);
}

// Most rows keep only the marks and read their spec figures off their own;
// whatever the hits bring, and after folding, the figures must read as if
// every marked hit were counted apart.
TEST(AddHitToRow, SpecFiguresReadAsCountedApart) {
    struct Step {
        uint8_t marks;
        int32_t amount;
        int32_t multi_damage;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The cases are those where a row's own figures stop matching those of its marks. With
    // multi-hit damage the row counts 100 + 65 + 5 = 170 but the mark 145; with three hits of
    // INT32_MAX the row's sum stops at 32 bits and the mark's does not.
    const std::vector<Case> cases = {
        {"same marks throughout", {{0b00010, 100, 0}, {0b00010, 50, 0}, {0b00010, 300, 0}}},
        {"other marks later", {{0b00010, 100, 0}, {0b00011, 50, 0}, {0b00010, 70, 0}}},
        {"unmarked later", {{0b00100, 100, 0}, {0, 40, 0}, {0b00100, 10, 0}}},
        {"marked after unmarked", {{0, 100, 0}, {0b01000, 40, 0}}},
        {"multi-hit damage", {{0b10000, 100, 0}, {0b10000, 40, 25}, {0b10000, 5, 0}}},
        {"first hit with multi-hit damage", {{0b00001, 100, 30}, {0b00001, 40, 0}}},
        {"sum past 32 bits", {{0b00001, INT32_MAX, 0}, {0b00001, INT32_MAX, 0}, {0b00001, INT32_MAX, 0}}},
        {"negative amounts", {{0b00001, -5, 0}, {0b00001, 20, 0}, {0b00001, -30, 0}}},
    };
    // The step index moves the time on by a millisecond per hit, and multi_hits is set along with
    // the multi-hit damage so that the packet agrees with itself.
    auto packet = [](const Step& step, int i) {
        HitPacket p = hit(1, 2, step.amount, kT0 + i);
        p.multi_damage = step.multi_damage;
        p.multi_hits = step.multi_damage != 0 ? 1 : 0;
        for (int k = 0; k < 5; ++k) p.spec_flags[k] = ((step.marks >> k) & 1) != 0;
        return p;
    };
    auto expect_same = [](const SpecFigures& got, const SpecFigures& want) {
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(testing::Message() << "mark " << k);
            EXPECT_EQ(std::tie(got.spec_hits[k], got.spec_damage[k], got.spec_min[k], got.spec_max[k], got.spec_seen[k]),
                      std::tie(want.spec_hits[k], want.spec_damage[k], want.spec_min[k], want.spec_max[k],
                               want.spec_seen[k]));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActorRow row;
        SpecSlot want;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            add_hit_to_row(row, packet(c.steps[i], static_cast<int>(i)));
            // The reference gets the main amount alone, as multi-hit damage does not count for the
            // marks. The comparison runs after each hit, so it catches the step at which the
            // figures part.
            want.add_hit(c.steps[i].marks, c.steps[i].amount);
            SCOPED_TRACE(testing::Message() << "hit " << i);
            expect_same(row.skills.at({11'010'000, false}).spec(), want.get());
        }
        // Folding a row of the same case in, and this row into a fresh one
        // that held one unmarked hit: the sums of both.
        ActorRow twice = row;
        // Both sides hold the same hits, so counts and sums double while the smallest and largest
        // stay: for 100, 50 and 300 that is 6 hits and 900 damage, with 50 and 300 as before.
        internal::fold_row(twice, row);
        SpecSlot both = want;
        for (const Step& step : c.steps) both.add_hit(step.marks, step.amount);
        expect_same(twice.skills.at({11'010'000, false}).spec(), both.get());
        ActorRow plain;
        // The target row starts with an unmarked hit of 9. Folding must not let this 9 become the
        // smallest amount of a mark, though the skill's hit count does include it.
        add_hit_to_row(plain, packet({0, 9, 0}, 99));
        internal::fold_row(plain, row);
        expect_same(plain.skills.at({11'010'000, false}).spec(), want.get());
        EXPECT_EQ(plain.skills.at({11'010'000, false}).hits, c.steps.size() + 1);
    }
}

// A row's figures for a single marked hit are kept in the slot itself; they
// must read as if counted in a block, and stay apart from held copies.
TEST(SpecSlot, FiguresOfOneHitInTheSlotReadAsCounted) {
    struct Mark {
        uint32_t hits;
        uint64_t damage;
        int32_t min;
        int32_t max;
    };
    // The figures of a mark without hits: the smallest starts at INT32_MAX and the largest at 0. A
    // lone hit of -10 therefore gives smallest -10 but largest 0, and adds 0 to the damage.
    constexpr Mark kNone{0, 0, INT32_MAX, 0};
    auto figures_of = [](const SpecFigures& f) {
        std::vector<std::tuple<uint32_t, uint64_t, int32_t, int32_t, bool>> out;
        for (int k = 0; k < 5; ++k) out.emplace_back(f.spec_hits[k], f.spec_damage[k], f.spec_min[k], f.spec_max[k], f.spec_seen[k]);
        return out;
    };
    // The seen flag is derived from the hit count, so the table below cannot state one without the
    // other.
    auto expected = [](std::array<Mark, 5> marks) {
        std::vector<std::tuple<uint32_t, uint64_t, int32_t, int32_t, bool>> out;
        for (const Mark& m : marks) out.emplace_back(m.hits, m.damage, m.min, m.max, m.hits > 0);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, int32_t>> hits;  // (marks, amount)
        std::array<Mark, 5> figures;
    };
    // Most cases bring one marked hit, which fits in the slot. The last adds a second with other
    // marks: mark 0 gets 100 + 50 = 150 with smallest 50 and largest 100, and mark 1 has the 50
    // alone.
    const Case cases[] = {
        {"one mark", {{0b00001, 150}}, {Mark{1, 150, 150, 150}, kNone, kNone, kNone, kNone}},
        {"three marks, negative amount", {{0b10110, -10}},
         {kNone, Mark{1, 0, -10, 0}, Mark{1, 0, -10, 0}, kNone, Mark{1, 0, -10, 0}}},
        {"every mark, lowest amount", {{0b11111, INT32_MIN}},
         {Mark{1, 0, INT32_MIN, 0}, Mark{1, 0, INT32_MIN, 0}, Mark{1, 0, INT32_MIN, 0}, Mark{1, 0, INT32_MIN, 0},
          Mark{1, 0, INT32_MIN, 0}}},
        {"highest amount", {{0b00100, INT32_MAX}}, {kNone, kNone, Mark{1, INT32_MAX, INT32_MAX, INT32_MAX}, kNone, kNone}},
        {"unmarked hits count nothing", {{0, 5}, {0b01000, 7}, {0, 9}}, {kNone, kNone, kNone, Mark{1, 7, 7, 7}, kNone}},
        {"second marked hit", {{0b00001, 100}, {0b00011, 50}},
         {Mark{2, 150, 50, 100}, Mark{1, 50, 50, 50}, kNone, kNone, kNone}},
    };
    for (const auto& c : cases) {
        SpecSlot slot;
        for (const auto& [marks, amount] : c.hits) slot.add_hit(marks, amount);
        EXPECT_TRUE(slot.any()) << c.name;
        EXPECT_EQ(figures_of(slot.get()), expected(c.figures)) << c.name;
        // A copy keeps the figures it was taken with while the slot goes on.
        SpecSlot held = slot;
        // The amount is larger than most of those in the table and goes to mark 0, so a copy that
        // still shared the figures would show it.
        slot.add_hit(0b00001, 1000);
        EXPECT_EQ(figures_of(held.get()), expected(c.figures)) << c.name;
        EXPECT_EQ(figures_of(SpecSlot(held).get()), expected(c.figures)) << c.name;
        // An edit starts from the same figures.
        SpecFigures& edited = held.edit();
        EXPECT_EQ(figures_of(edited), expected(c.figures)) << c.name;
        // edit() has to return the slot's own figures and not a temporary, so a change through the
        // reference is seen by the next get().
        edited.spec_hits[4] += 1;
        EXPECT_EQ(held.get().spec_hits[4], c.figures[4].hits + 1) << c.name;
    }
    SpecSlot none;
    // An unmarked hit leaves the slot as empty as a new one; any() tells whether a mark was seen,
    // not whether a hit was added.
    none.add_hit(0, 10);
    EXPECT_FALSE(none.any());
    EXPECT_EQ(figures_of(none.get()), expected({kNone, kNone, kNone, kNone, kNone}));
}

// The ledger keeps its hits in blocks: order, count, edits through the walk
// and copies hold across block ends.
TEST(LedgerHits, KeepsOrderAcrossBlocksAndCopiesDeep) {
    LedgerHits hits;
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(hits.begin() == hits.end());
    // Enough hits to need more than one block, so the checks of order and count run across block
    // ends.
    constexpr uint64_t kCount = 300;
    for (uint64_t i = 0; i < kCount; ++i) {
        LedgerHit hit;
        hit.seq = i;
        hit.attributed_actor = 1;
        hits.push_back(hit);
    }
    ASSERT_EQ(hits.size(), kCount);
    std::vector<uint64_t> order;
    for (const LedgerHit& hit : hits) order.push_back(hit.seq);
    std::vector<uint64_t> want(kCount);
    for (uint64_t i = 0; i < kCount; ++i) want[i] = i;
    EXPECT_EQ(order, want);
    EXPECT_EQ(hits[0].seq, 0u);
    EXPECT_EQ(hits[kCount - 1].seq, kCount - 1);
    EXPECT_EQ(hits.front().seq, 0u);
    EXPECT_EQ(hits.back().seq, kCount - 1);
    // The iterators also have to work as an ordinary range for the standard containers.
    EXPECT_EQ(std::vector<LedgerHit>(hits.begin(), hits.end()).size(), kCount);

    LedgerHits copy = hits;
    for (LedgerHit& hit : hits) {
        // Changes the even sequence numbers, 150 of the 300, through the iterator's reference. The
        // copy was made first and must still show all 300 with actor 1.
        if (hit.seq % 2 == 0) hit.attributed_actor = 2;
    }
    size_t moved = 0, kept = 0;
    for (const LedgerHit& hit : hits) moved += hit.attributed_actor == 2 ? 1 : 0;
    for (const LedgerHit& hit : copy) kept += hit.attributed_actor == 1 ? 1 : 0;
    EXPECT_EQ(moved, kCount / 2);
    EXPECT_EQ(kept, kCount);

    LedgerHits taken = std::move(copy);
    EXPECT_EQ(taken.size(), kCount);
    // This list promises more than the usual unspecified state after a move: the source is empty
    // and can be filled again.
    EXPECT_TRUE(copy.empty());
    copy.push_back(LedgerHit{});
    EXPECT_EQ(copy.size(), 1u);
}

// Same setup as HitTest under its own suite name.
class HealLogTest : public HitTest {};

TEST_F(HealLogTest, PendingHealsExpireAndAreBounded) {
    {
        // The inner clock ends with its block, after which kT0 applies again. Seen from there this
        // heal is 3001 ms old and the next one 3000, which puts them on either side of the limit.
        common::NowOverride at(kT0 - 3001);
        record_heal_event(s, 1, 2, 9, 10);
    }
    {
        common::NowOverride at(kT0 - 3000);
        record_heal_event(s, 1, 2, 9, 20);
    }
    record_heal_event(s, 1, 2, 9, 30);
    ASSERT_EQ(s.pending_heals.size(), 2u);  // the one 3001 ms old is gone
    EXPECT_EQ(s.pending_heals[0].amount, 20);
    // Expiry concerns the pending list only; the log itself keeps all three heals.
    EXPECT_EQ(s.heal_log.size(), 3u);

    for (size_t i = 0; i < kPendingHealLimit + 10; ++i) record_heal_event(s, 1, 2, 9, 1);
    EXPECT_EQ(s.pending_heals.size(), kPendingHealLimit);
    // The oldest pending heals make room when the list is full, so the newest one is still there
    // and points at the end of the log.
    EXPECT_EQ(s.pending_heals.back().heal_log_index, s.heal_log.size() - 1);
}

TEST_F(HealLogTest, OverflowDropsOldestAndShiftsPendingIndices) {
    // The log is filled directly, with each entry's amount equal to its position, so the amounts
    // tell afterwards which entry was dropped.
    for (size_t i = 0; i < kHealLogLimit; ++i) s.heal_log.push_back(HealEvent{i, 0, kT0, 1, 2, 9});
    s.pending_heals.push_back(PendingHeal{5, kT0, 0, 1, 2});
    s.pending_heals.push_back(PendingHeal{5, kT0, kHealLogLimit - 1, 1, 2});

    record_heal_event(s, 3, 4, 9, 77);
    EXPECT_EQ(s.heal_log.size(), kHealLogLimit);
    // Entry 0 is gone and the former entry 1 is now first.
    EXPECT_EQ(s.heal_log.front().amount, 1u);
    EXPECT_EQ(s.heal_log.back().amount, 77u);
    EXPECT_EQ(s.heal_log.back().eff, 0u);
    ASSERT_EQ(s.pending_heals.size(), 3u);
    // Dropping one entry moves the others down by one, and the indices follow: the last goes from
    // kHealLogLimit - 1 to kHealLogLimit - 2. An index of 0 stays at 0, as going lower would wrap.
    EXPECT_EQ(s.pending_heals[0].heal_log_index, 0u);
    EXPECT_EQ(s.pending_heals[1].heal_log_index, kHealLogLimit - 2);
    // The new heal takes the last place in the log, and its index is the one after the shift.
    EXPECT_EQ(s.pending_heals[2].heal_log_index, kHealLogLimit - 1);
    EXPECT_EQ(s.pending_heals[2].healer, 3u);
    EXPECT_EQ(s.pending_heals[2].target, 4u);
}

}  // namespace
}  // namespace store
