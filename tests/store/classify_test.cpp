#include <gtest/gtest.h>

#include "common/clock.h"
#include "epoch_support.h"
#include "hit_support.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"

namespace store {
namespace {

constexpr SkillCode kRangerSkill = 14'020'000;
constexpr SkillCode kNpcSkill = 2'500'000;

class ClassifyTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    void record(const HitPacket& p) { record_hit(store, p, false); }
};

TEST_F(ClassifyTest, SpiritLinkBindsOrHoldsAndIsNotCounted) {
    s.players.insert(10);
    logging::LogCapture capture;
    record(hit(500, 10, 99, kT0, 16'995'000));  // known master
    EXPECT_EQ(s.summon_owner.at(500), 10u);
    EXPECT_TRUE(s.summons.contains(500));

    record(hit(501, 11, 99, kT0, 16'995'000));  // unknown master
    EXPECT_EQ(s.held_spirit_links.at(501), 11u);
    EXPECT_EQ(capture.matching("[SPIRIT_NPC] entity=501 names master 11 (1699 link) before he is a known player").size(),
              1u);
    EXPECT_TRUE(s.target_fights.empty());

    // The master becomes a player: the held spirit follows.
    record(hit(11, 900, 5, kT0 + 10));
    EXPECT_EQ(s.summon_owner.at(501), 11u);
    EXPECT_FALSE(s.held_spirit_links.contains(501));
}

TEST_F(ClassifyTest, MobHitsCreditTheOwningPlayer) {
    record(hit(10, 900, 50, kT0));  // player 10 fights 900
    s.mob_codes[700] = 1234;
    s.summon_owner[20] = 10;  // 20 is 10's summon

    record(hit(700, 20, 40, kT0 + 1, kNpcSkill));
    record(hit(700, 10, 0, kT0 + 2, kNpcSkill));  // total 0: counted, no incoming hit
    record(hit(700, 701, 30, kT0 + 3, kNpcSkill));  // on another mob: nothing

    const ActorRow& row = s.target_fights.at(900).actors.at(10);
    EXPECT_EQ(row.damage_received, 40u);
    EXPECT_EQ(row.hits_received, 2u);
    ASSERT_EQ(s.incoming_hits.size(), 1u);
    EXPECT_EQ(s.incoming_hits[0].player, 10u);
    EXPECT_EQ(s.incoming_hits[0].amount, 40);
    EXPECT_EQ(s.target_fights.size(), 1u);
    EXPECT_EQ(recent_attackers(s), (std::vector<std::pair<int64_t, EntityId>>{{kT0 + 1, 10}}));
}

TEST_F(ClassifyTest, PlayerLearningPartyInferenceAndInstalledEffects) {
    s.party_name_scores["Zed"] = 1;
    s.class_by_name["Zed"] = 0;
    s.hostile_targets.insert(900);
    logging::LogCapture capture;

    record(hit(10, 900, 1, kT0, 11'010'000));
    EXPECT_TRUE(s.players.contains(10));
    EXPECT_FALSE(s.nicknames.contains(10));
    record(hit(10, 900, 1, kT0 + 1, 11'020'000));  // second distinct class skill: party inference
    EXPECT_EQ(s.nicknames.at(10), "Zed");
    EXPECT_EQ(capture.matching("[PARTY_INFER] entity 10 (target 900) inferred as 'Zed'").size(), 1u);

    // An unnamed entity using an installation family becomes an installed
    // effect once; a named one does not.
    record(hit(30, 900, 1, kT0, 15'280'001));
    record(hit(30, 900, 1, kT0, 15'280'002));
    EXPECT_TRUE(s.installed_effects.contains(30));
    EXPECT_FALSE(s.players.contains(30));
    EXPECT_EQ(capture.matching("[INSTALL_EFFECT] entity=30").size(), 1u);
    s.nicknames[31] = "Named";
    record(hit(31, 900, 1, kT0, 15'280'001));
    EXPECT_FALSE(s.installed_effects.contains(31));
}

TEST_F(ClassifyTest, SummonUnmergeByForeignClassSkill) {
    struct Case {
        SkillCode skill;
        bool unmerged;
    } cases[] = {
        {kRangerSkill, true},   // class 2
        {16'010'000, false},    // Elementalist family
        {15'280'000, false},    // installation family
        {kNpcSkill, false},     // no class skill
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skill);
        s.summons = {40};
        s.summon_owner = {{40, 10}};
        record(hit(40, 900, 1, kT0, c.skill));
        EXPECT_EQ(!s.summons.contains(40), c.unmerged);
        EXPECT_EQ(!s.summon_owner.contains(40), c.unmerged);
    }
}

TEST_F(ClassifyTest, ClassLearning) {
    struct Case {
        SkillCode skill;
        bool dot;
        ClassIndex learned;
    } cases[] = {
        {11'010'000, false, 0},     {1'234'567, true, kUnknownClass}, {14'020'000, false, 2},
        {16'010'000, false, 6},     {16'090'000, false, kUnknownClass}, {16'001'100, false, 6},
        {11'340'000, false, kUnknownClass}, {100'600, false, 6}, {110'100, true, 0},  // 11,010,000 as a tick
    };
    EntityId actor = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skill);
        HitPacket p = hit(++actor, 900, 1, kT0, c.skill);
        p.dot = c.dot;
        record(p);
        auto learned = s.class_by_entity.find(actor);
        EXPECT_EQ(learned == s.class_by_entity.end() ? kUnknownClass : learned->second, c.learned);
    }
    // A learned class is never overwritten by a hit.
    record(hit(101, 900, 1, kT0, kRangerSkill));
    EXPECT_EQ(s.class_by_entity.at(101), 0);
}

TEST_F(ClassifyTest, ClassOfSkillCode) {
    EXPECT_EQ(class_of_skill_code(11'340'000), kUnknownClass);
    EXPECT_EQ(class_of_skill_code(16'501'100), 6);
    EXPECT_EQ(class_of_skill_code(16'001'200), 6);
    EXPECT_EQ(class_of_skill_code(16'001'400), kUnknownClass);
    EXPECT_EQ(class_of_skill_code(13'100'000), 3);
    EXPECT_EQ(class_of_skill_code(10'100'000), kUnknownClass);
    EXPECT_EQ(class_of_skill_code(17'010'000), 5);
    EXPECT_TRUE(classify_npc_code(16'995'000));
    EXPECT_FALSE(classify_npc_code(16'000'999));
}

TEST(NpcCodes, RangeEdges) {
    struct Case {
        uint32_t code;
        bool npc;
    } cases[] = {
        {0, false},          {999, false},        {1000, true},        {1009, true},         {1010, false},
        {160'010, false},    {160'011, true},     {161'551, true},     {161'552, false},     {169'999, true},
        {170'000, false},    {16'001'100, true},  {16'990'000, true},  {16'999'999, true},   {17'000'000, false},
        {UINT32_MAX, false},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_npc_code(c.code), c.npc) << c.code;
}

TEST_F(ClassifyTest, SpiritAttributionWindow) {
    struct Case {
        int64_t gap;
        bool attributed_at_once;
    } cases[] = {{999, true}, {-999, true}, {1000, false}};
    EntityId spirit = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        s.nicknames[10] = "Caster";
        s.spirits.insert(++spirit);
        record(hit(10, 900, 1, kT0, 3'100'000 + static_cast<SkillCode>(spirit)));
        record(hit(spirit, 900, 1, kT0 + c.gap, 3'100'000 + static_cast<SkillCode>(spirit)));
        EXPECT_EQ(s.summon_owner.contains(spirit), c.attributed_at_once);
        EXPECT_EQ(s.pending_spirit_skill.contains(spirit), !c.attributed_at_once);
    }
    // The held spirit is claimed by a named hit within 1000 ms of its time.
    s.nicknames[11] = "Other";
    record(hit(11, 900, 1, kT0 + 1000 + 999, 3'100'000 + static_cast<SkillCode>(spirit)));
    EXPECT_EQ(s.summon_owner.at(spirit), 11u);
    EXPECT_TRUE(s.summons.contains(spirit));
    EXPECT_FALSE(s.pending_spirit_skill.contains(spirit));
}

// The last caster of each skill, kept for the spirits: with more skills than
// the table of their places has slots, each skill's entry is its own caster's.
TEST_F(ClassifyTest, LastCasterOfEachSkillIsItsOwn) {
    constexpr EntityId kA = 10, kB = 11;
    s.nicknames[kA] = "A";
    s.nicknames[kB] = "B";
    constexpr int kSkills = 600;
    const auto skill = [](int k) { return static_cast<SkillCode>(3'100'000 + k); };
    const auto last = [](int k) { return k % 3 == 0 ? (k % 2 ? kA : kB) : (k % 2 ? kB : kA); };
    for (int k = 0; k < kSkills; ++k) record(hit(k % 2 ? kB : kA, 900, 1, kT0, skill(k)));
    for (int k = 0; k < kSkills; k += 3) record(hit(last(k), 900, 1, kT0 + 1, skill(k)));
    for (int k = 0; k < kSkills; ++k) {
        ASSERT_TRUE(s.last_caster_by_skill.contains(skill(k))) << k;
        EXPECT_EQ(s.last_caster_by_skill.at(skill(k)).first, last(k)) << k;
        EXPECT_EQ(s.last_caster_by_skill.at(skill(k)).second, k % 3 == 0 ? kT0 + 1 : kT0) << k;
    }
    // The spirit of the first skill goes to its last caster.
    s.spirits.insert(5000u);
    record(hit(5000, 900, 1, kT0 + 2, skill(0)));
    EXPECT_EQ(s.summon_owner.at(5000), last(0));
}

// Each actor's class skills, kept as its own set however many actors hit and
// however often: a skill seen before is not counted again, a new one is.
TEST_F(ClassifyTest, SkillCodesAreEachActorsOwn) {
    constexpr EntityId kActors = 300;
    const auto first = [](EntityId a) { return static_cast<SkillCode>(11'000'000 + a * 100); };
    const auto second = [](EntityId a) { return static_cast<SkillCode>(12'000'000 + a * 100); };
    for (int round = 0; round < 2; ++round) {
        for (EntityId a = 1; a <= kActors; ++a) {
            record(hit(1000 + a, 900, 1, kT0, first(a)));
            record(hit(1000 + a, 900, 1, kT0, second(a)));
        }
    }
    for (EntityId a = 1; a <= kActors; a += 7) record(hit(1000 + a, 900, 1, kT0, 13'000'000));
    for (EntityId a = 1; a <= kActors; ++a) {
        const auto& codes = s.skill_codes_by_entity.at(1000 + a);
        const size_t expected = (a - 1) % 7 == 0 ? 3 : 2;
        EXPECT_EQ(codes.size(), expected) << a;
        EXPECT_TRUE(codes.contains(first(a)) && codes.contains(second(a))) << a;
    }
}

TEST_F(ClassifyTest, NewAttemptAfterIdle) {
    struct Case {
        int64_t idle;
        int64_t hp;  // -1 unknown
        bool boss;
        bool new_attempt;
    } cases[] = {
        {30'000, 100, false, false}, {30'001, 95, false, true},  {30'001, 94, false, false},
        {30'001, -1, false, true},   {30'001, -1, true, false},  {30'001, 100, true, true},
    };
    EntityId target = 800;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idle << " " << c.hp << " " << c.boss);
        ++target;
        if (c.boss) s.bosses.insert(target);
        if (c.hp >= 0) {
            s.max_hp[target] = 100;
            s.current_hp[target] = c.hp;
        }
        record(hit(10, target, 50, kT0));
        record(hit(10, target, 7, kT0 + c.idle));
        const TargetFight& fight = s.target_fights.at(target);
        EXPECT_EQ(fight.damage, c.new_attempt ? 7 : 57);
        EXPECT_EQ(fight.first_hit_ms, c.new_attempt ? kT0 + c.idle : kT0);
        EXPECT_EQ(s.hit_ledger.at(target).hits.size(), c.new_attempt ? 1u : 2u);
    }
}

// A boss killed in its fight and hit again standing at full HP (a reading
// taken after the kill) is a new pull of it, however soon: its fight starts
// afresh, as its ledger, and the kill no longer holds, even once a new spawn
// made the store forget the kill itself. A reading left from before the kill,
// or HP short of full, keeps the kill's fight.
TEST_F(ClassifyTest, AKilledBossStandingAgainStartsANewPullWhateverTheTimeSinceItsKill) {
    struct Case {
        int64_t after_kill;
        int64_t hp;
        bool read_after_kill;
        bool spawned_again;  // the store forgot the kill (a new spawn of the id)
        bool new_pull;
    } cases[] = {
        {1'000, 1000, true, false, true},   {20'000, 950, true, true, true},    {20'000, 949, true, true, false},
        {20'000, 1000, false, false, false}, {26'000, 1000, true, true, true},  {45'000, 1000, true, false, true},
    };
    logging::LogCapture log;
    EntityId boss = 850;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.after_kill << " " << c.hp << " " << c.read_after_kill);
        ++boss;
        s.bosses.insert(boss);
        apply_hp_update(store, boss, 1000, kT0);
        record(hit(10, boss, 600, kT0 + 100));
        const int64_t killed = kT0 + 5'000;
        record(hit(10, boss, 400, killed));
        if (c.read_after_kill) apply_hp_update(store, boss, 0, killed);
        const uint64_t kills = fight_kills_noted(store);
        apply_battle_toggle(store, boss, killed, true);
        confirm_kill(store, boss);
        EXPECT_EQ(fight_kills_noted(store), kills + 1);
        EXPECT_FALSE(killed_boss_standing_again(store));
        if (c.read_after_kill) apply_hp_update(store, boss, c.hp, killed + c.after_kill - 250);
        if (c.spawned_again) evict_stale_bosses(store, boss);
        // A reader that keeps fights is told before the hit that replaces one.
        EXPECT_EQ(killed_boss_standing_again(store), c.new_pull);
        record(hit(10, boss, 7, killed + c.after_kill));
        EXPECT_FALSE(killed_boss_standing_again(store));
        const TargetFight& fight = s.target_fights.at(boss);
        EXPECT_EQ(fight.damage, c.new_pull ? 7 : 1007);
        EXPECT_EQ(fight.first_hit_ms, c.new_pull ? killed + c.after_kill : kT0 + 100);
        EXPECT_EQ(s.hit_ledger.at(boss).hits.size(), c.new_pull ? 1u : 3u);
        if (c.new_pull) {
            EXPECT_FALSE(s.dead.contains(boss));
            EXPECT_FALSE(s.confirmed_kills.contains(boss));
            // Killed again, the new fight's kill is noted anew.
            apply_battle_toggle(store, boss, killed + c.after_kill + 10'000, true);
            EXPECT_EQ(fight_kills_noted(store), kills + 2);
        }
    }
    // Its own tag: the line is not the idle attempt's.
    EXPECT_EQ(log.matching("[FOUGHT_AGAIN_AFTER_KILL] target=851 fought again 1000ms after its kill (hp 1000/1000)")
                  .size(),
              1u);
    EXPECT_TRUE(log.matching("[NEW_ATTEMPT] target=851").empty());
    // Only a fight that took damage is a kill's; a player's death is none.
    const uint64_t kills = fight_kills_noted(store);
    s.bosses.insert(990);
    apply_battle_toggle(store, 990, kT0, true);
    s.players.insert(991);
    record(hit(700, 991, 50, kT0));
    apply_battle_toggle(store, 991, kT0 + 1, true);
    EXPECT_EQ(fight_kills_noted(store), kills);
}

// With the live save task attached, a killed boss's new pull waits for a
// save pass that has taken the kill: its hits are held (the killed fight
// stays whole, the boss dead) and one pass is asked for; once the kill is
// taken they make the new pull, though the boss's HP has fallen since.
// A kill taken before the pull holds nothing, and a pull no pass took within
// 5 s of its hits goes ahead.
TEST_F(ClassifyTest, AKilledBossPulledAgainWaitsForASavePassToTakeTheKill) {
    int asked = 0;
    attach_kill_saves(store, [&asked] { ++asked; });
    struct Case {
        const char* name;
        bool taken_before;
        int64_t second_hit_after;  // the pull's second hit, after its first
        bool held;
    } cases[] = {
        {"waits", false, 300, true},
        {"taken before", true, 300, false},
        {"waits too long", false, 5'000, false},
    };
    logging::LogCapture log;
    EntityId boss = 870;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++boss;
        asked = 0;
        s.bosses.insert(boss);
        apply_hp_update(store, boss, 1000, kT0);
        record(hit(10, boss, 600, kT0 + 100));
        const int64_t killed = kT0 + 6'000;
        record(hit(10, boss, 400, killed));
        apply_hp_update(store, boss, 0, killed);
        apply_battle_toggle(store, boss, killed, true);
        confirm_kill(store, boss);
        const auto kills = kills_not_taken(store);
        ASSERT_EQ(kills.size(), 1u);
        EXPECT_EQ(kills[0].boss, boss);
        if (c.taken_before) take_kills(store, kills);
        apply_hp_update(store, boss, 1000, killed + 2'000);
        const int64_t pulled = killed + 2'250;
        record(hit(10, boss, 7, pulled));
        apply_hp_update(store, boss, 900, pulled + 100);
        record(hit(10, boss, 8, pulled + c.second_hit_after));
        if (c.held) {
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(held_repull_hits(store), 2u);
            EXPECT_EQ(s.target_fights.at(boss).damage, 1000);
            EXPECT_TRUE(s.dead.contains(boss));
            take_kills(store, kills_not_taken(store));
        }
        EXPECT_EQ(held_repull_hits(store), 0u);
        EXPECT_TRUE(kills_not_taken(store).empty());
        const TargetFight& fight = s.target_fights.at(boss);
        EXPECT_EQ(fight.damage, 15);
        EXPECT_EQ(fight.first_hit_ms, pulled);
        EXPECT_EQ(s.hit_ledger.at(boss).hits.size(), 2u);
        EXPECT_FALSE(s.dead.contains(boss));
    }
    EXPECT_EQ(log.matching("[KILL_SAVE] boss 871 pulled again 2250ms after its kill").size(), 1u);
    EXPECT_TRUE(log.matching("[KILL_SAVE] boss 872").empty());
    EXPECT_EQ(log.matching("[KILL_SAVE] no save pass took the kill of boss 873").size(), 1u);
}

// A boss killed twice a short while apart, its party out of combat after
// each kill: its HP rising at the second stand-up is no wipe, and the fight
// of the second kill stays for its save.
TEST_F(ClassifyTest, AKilledBossStandingUpAgainIsNoWipe) {
    logging::LogCapture log;
    const EntityId boss = 880;
    s.bosses.insert(boss);
    apply_hp_update(store, boss, 1000, kT0);
    int64_t at = kT0;
    for (int kill = 1; kill <= 2; ++kill) {
        SCOPED_TRACE(kill);
        set_battle_state(store, boss, 1, at);
        apply_hp_update(store, boss, 1000, at);
        for (int i = 0; i < 4; ++i) {
            at += 2'000;
            record(hit(10, boss, 250, at));
            apply_hp_update(store, boss, 750 - 250 * i, at);
        }
        apply_battle_toggle(store, boss, at, true);
        set_battle_state(store, boss, 0, at + 500);
        at += 2'000;
    }
    // The boss stands up a third time, before its party's state changes.
    apply_hp_update(store, boss, 1000, at);
    EXPECT_EQ(s.target_fights.at(boss).damage, 1000);
    EXPECT_EQ(s.hit_ledger.at(boss).hits.size(), 4u);
    EXPECT_TRUE(log.matching("[WIPE_RESET]").empty());
}

// Its fight record gone (saved and freed), a boss killed and hit again: the
// first hit brings it back when it stands at full HP by a reading since the
// kill, however soon after it.
TEST_F(ClassifyTest, AKilledBossWithoutItsFightIsAliveAgainAtFullHp) {
    const EntityId boss = 850;
    s.bosses.insert(boss);
    s.max_hp[boss] = 1000;
    struct Case {
        int64_t after_kill;
        int64_t hp;
        bool read_after_kill;
        bool alive;
    } cases[] = {{1'000, 1000, true, true}, {30'001, 949, true, false}, {30'001, 950, true, true}, {20'000, 1000, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.after_kill << " " << c.hp << " " << c.read_after_kill);
        const int64_t killed = kT0 + 100'000;
        s.target_fights.clear();
        s.dead.insert(boss);
        s.confirmed_kills.insert(boss);
        s.death_time_ms[boss] = killed;
        apply_hp_update(store, boss, c.hp, c.read_after_kill ? killed + 1 : killed - 1);
        record(hit(10, boss, 7, killed + c.after_kill));
        EXPECT_EQ(s.dead.contains(boss), !c.alive);
        EXPECT_EQ(s.confirmed_kills.contains(boss), !c.alive);
    }
}

TEST_F(ClassifyTest, AbandonedBossIsInferredDeadBelowTenPercent) {
    struct Case {
        int64_t hp;
        int64_t idle;
        bool dead;
    } cases[] = {{9, 31'000, true}, {10, 31'000, false}, {9, 30'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hp << " " << c.idle);
        s.target_fights.clear();
        s.bosses = {1, 2};
        s.dead.clear();
        s.confirmed_kills.clear();
        s.death_time_ms.clear();
        s.max_hp[1] = 100;
        s.current_hp[1] = c.hp;
        record(hit(10, 1, 50, kT0));
        record(hit(10, 2, 50, kT0 + c.idle));
        EXPECT_EQ(s.dead.contains(1), c.dead);
        EXPECT_EQ(s.confirmed_kills.contains(1), c.dead);
        if (c.dead) {
            EXPECT_EQ(s.death_time_ms.at(1), kT0);
        }
    }
}

TEST_F(ClassifyTest, LivePartySurfacing) {
    s.local_player_id = 10;
    record(hit(10, 900, 5, kT0));
    EXPECT_TRUE(s.live_party.contains(10));

    record(hit(20, 900, 5, kT0, 11'010'000));
    EXPECT_FALSE(s.live_party.contains(20));  // one class skill
    record(hit(20, 900, 5, kT0, 11'020'000));
    EXPECT_TRUE(s.live_party.contains(20));
    record(hit(30, 901, 5, kT0, 11'010'000));
    record(hit(30, 901, 5, kT0, 11'020'000));
    EXPECT_FALSE(s.live_party.contains(30));  // the local player never hit 901
}

// The side tests.

TEST_F(ClassifyTest, SkillFamilyKind) {
    s.heal_skill_families = {12'340'000};
    s.damage_skill_families = {13'000'000};
    EXPECT_EQ(skill_family_kind(s, 123'456, true), 0);  // read as 12,345,600
    EXPECT_EQ(skill_family_kind(s, 12'345'678, false), 0);
    EXPECT_EQ(skill_family_kind(s, 13'001'234, false), 1);
    EXPECT_EQ(skill_family_kind(s, 3'500'000, false), 1);
    EXPECT_EQ(skill_family_kind(s, 150'000, false), 1);
    EXPECT_EQ(skill_family_kind(s, 14'000'000, false), 2);
    s.heal_skill_families.clear();
    EXPECT_EQ(skill_family_kind(s, 12'345'678, false), 2);
}

TEST_F(ClassifyTest, FriendlyPurge) {
    s.heal_skill_families = {12'340'000};
    s.players = {10, 11, 12};
    s.nicknames = {{10, "Healer"}, {11, "Tank"}, {12, "Mate"}};
    s.bound_party_names = {"Healer", "Tank", "Mate"};
    auto add_row = [&](EntityId target, EntityId actor, SkillCode skill, int64_t damage) {
        TargetFight& fight = s.target_fights[target];
        fight.target_id = target;
        ActorRow& row = fight.actors.edit()[actor];
        row.actor_id = actor;
        row.damage += damage;
        row.skills.try_emplace({skill, false});
        fight.damage += damage;
    };
    add_row(11, 10, 12'340'001, 30);  // a heal of a party member, alone
    add_row(12, 10, 12'340'001, 30);  // beside an actor without skills
    s.target_fights[12].actors.edit()[99].actor_id = 99;
    add_row(13, 10, 12'340'001, 30);  // two actors, one friendly
    s.mob_codes[13] = 5;
    s.hostile_targets.insert(14);
    add_row(14, 10, 12'340'001, 30);  // hostile target: never touched

    logging::LogCapture capture;
    purge_friendly_combat(s);
    EXPECT_FALSE(s.target_fights.contains(11));
    EXPECT_EQ(capture.matching("[FRIENDLY_PURGE] target=11 combat data dropped").size(), 1u);
    EXPECT_EQ(s.target_fights.at(12).actors.size(), 1u);
    EXPECT_EQ(s.target_fights.at(12).damage, 0);
    EXPECT_TRUE(s.target_fights.contains(13));  // 13 is a mob: not friendly
    EXPECT_TRUE(s.target_fights.contains(14));
}

TEST_F(ClassifyTest, FriendlyHitOutcomes) {
    s.heal_skill_families = {12'340'000};
    s.players = {10, 20, 30};
    s.nicknames = {{10, "Me"}, {20, "Mate"}, {30, "Stranger"}};
    s.bound_party_names = {"Mate"};
    s.local_player_id = 10;
    s.live_party = {30};
    s.class_by_name["Mate"] = 0;  // a roster exists: unknown names are foreign
    EXPECT_TRUE(is_friendly_hit(s, 10, 20, 11'010'000, false, false));  // local side on a mate
    EXPECT_FALSE(is_friendly_hit(s, 999, 20, 12'340'000, false, false));  // no player
    EXPECT_FALSE(is_friendly_hit(s, 999, 20, 12'340'000, false, true));
    EXPECT_TRUE(is_friendly_hit(s, 30, 20, 12'340'000, false, false));  // heal family
    EXPECT_TRUE(is_friendly_hit(s, 30, 20, 14'000'000, false, false));  // live party, not damage
    EXPECT_FALSE(is_friendly_hit(s, 30, 20, 3'000'000, false, false));  // live party, damage
    EXPECT_TRUE(is_friendly_hit(s, 30, 20, 3'000'000, false, true));    // assumed heal
    EXPECT_TRUE(is_friendly_hit(s, 20, 30, 3'000'000, false, false));   // a player not yet hostile
    s.hostile_targets.insert(30);
    EXPECT_FALSE(is_friendly_hit(s, 20, 30, 3'000'000, false, false));
    s.players.clear();
    EXPECT_FALSE(is_friendly_hit(s, 10, 20, 11'010'000, false, true));
}

// A target whose root has no name is friendly only as ourselves or a member
// of the live party; else a player is until marked hostile, and a mob never.
TEST_F(ClassifyTest, FriendlyHitOnNamelessTargets) {
    s.players = {10, 20, 41, 42};
    s.nicknames = {{20, "Mate"}};
    s.bound_party_names = {"Mate"};
    s.local_player_id = 10;
    s.mob_codes[40] = 5;
    s.hostile_targets.insert(42);
    s.summon_owner[43] = 10;
    s.summon_owner[46] = 10;
    s.hostile_targets.insert(46);
    s.live_party = {44};
    s.party_room = PartyRoom{};
    struct Case {
        EntityId target;
        bool friendly;
    } cases[] = {
        {10, true},   // ourselves, nameless
        {40, false},  // a mob
        {41, true},   // a player not yet hostile
        {42, false},  // a player marked hostile
        {43, true},   // our summon: its root is ourselves
        {44, true},   // in the live party
        {45, false},  // nothing known
        {46, true},   // our summon, even marked hostile
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(is_friendly_hit(s, 20, c.target, 11'010'000, false, false), c.friendly);
    }
}

TEST_F(ClassifyTest, PartyMemberFromForceRoster) {
    s.local_player_id = 10;
    s.own_char_name = "Me";
    s.local_server_id = 1001;
    s.nicknames = {{10, "Me"}, {20, "Mate"}, {30, "Listed"}};
    s.bound_party_names = {"Listed"};
    EXPECT_TRUE(is_party_member(s, 30));  // no roster: the party names decide

    ForceRoster roster;
    roster.info_at = kT0;
    ForceParty party;
    ForceMember me;
    me.name = "Me";
    me.entity_id = 10;
    me.server_id = 1001;
    ForceMember mate;
    mate.name = "Mate";
    mate.entity_id = 20;
    mate.server_id = 1001;
    party.members = {me, mate};
    roster.parties = {party};
    s.force_roster = roster;
    EXPECT_TRUE(is_party_member(s, 20));
    EXPECT_FALSE(is_party_member(s, 30));  // the roster decides, the party names are not read
    s.server_tags[20] = "no such server";
    EXPECT_FALSE(is_party_member(s, 20));
    s.server_tags.erase(20);

    // A roster received before the map was entered does not count.
    s.current_map = 77;
    s.map_visit = MapVisit{77, kT0 + 1};
    EXPECT_FALSE(is_party_member(s, 20));
    EXPECT_TRUE(is_party_member(s, 30));

    // A roster without the own character is no own roster.
    s.map_visit = MapVisit{77, kT0};
    s.force_roster->parties[0].members[0].server_id = 1002;
    EXPECT_FALSE(is_party_member(s, 20));
    EXPECT_TRUE(is_party_member(s, 30));
}

}  // namespace
}  // namespace store
