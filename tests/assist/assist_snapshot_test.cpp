/*
 * Runs build_combat_assist against a hand-filled store and combat state and checks the snapshot it
 * returns, directly or through its JSON. The fixture owns the store, the SharedCombatAssist and
 * the inputs; a test fills them, calls build with a panel name or none, and compares. Store writes
 * are done under a unique lock that is released before build. State carries over between builds in
 * one test: seen lists grow, and the debug lines remember when they were last written. Force
 * members, roster names and gear scores come in through callbacks that here return globals or
 * fixed values.
 */
#include "assist/assist_snapshot.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/json.h"
#include "logging/logger.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace assist {
namespace {

using common::json::Json;
using store::EntityId;

constexpr int64_t kSnapshotNow = 1'800'000'000'000;
constexpr EntityId kSnapshotLocal = 100;
constexpr EntityId kSnapshotTarget = 200;
constexpr EntityId kAlly = 300;
constexpr EntityId kSnapshotBoss = 400;
constexpr uint32_t kBossMob = 2'100'001;
constexpr uint32_t kOwnSkill = 14'010'000;  // band 14
constexpr uint32_t kAllySkill = 14'020'000;
constexpr uint32_t kBuff = 123;
constexpr uint32_t kDebuff = 456;

// The force members and roster names the ally choice reads, per test.
store::HashSet<EntityId> g_force;
store::HashSet<std::string> g_roster;
store::HashSet<EntityId> force_members(store::StoreLock&) { return g_force; }
store::HashSet<std::string> roster_names(store::StoreLock&) { return g_roster; }
std::optional<int64_t> gear_score(store::StoreLock&, uint32_t entity) {
    return entity == kSnapshotTarget ? std::optional<int64_t>(3'100) : std::nullopt;
}

SkillCooldown running(uint32_t skill, int64_t updated = kSnapshotNow - 1'000) {
    // Started 2'000 ms ago with 10'000 ms to run, so 8'000 ms are left at kSnapshotNow. The
    // updated time has no effect on that; the ally choice uses it as the time of last activity.
    return SkillCooldown{skill, kSnapshotNow - 2'000, 10'000, updated, 0, 0};
}

// The effect began 5'000 ms ago, so end_offset is the time left and end_offset + 5'000 the whole
// duration: 8'000 gives 13'000.
store::ActiveEffect effect(uint32_t skill, EntityId caster, int64_t end_offset, uint32_t stacks = 1) {
    store::ActiveEffect e;
    e.skill_code = skill;
    e.caster_id = caster;
    e.start_ms = kSnapshotNow - 5'000;
    e.end_ms = kSnapshotNow + end_offset;
    e.stacks = stacks;
    return e;
}

class SnapshotTest : public ::testing::Test {
protected:
    SnapshotTest() {
        g_force.clear();
        g_roster.clear();
        // The time of the last debug lines lives outside the fixture and would otherwise carry
        // over from an earlier test and hold the lines back.
        assist_debug_line_ms() = 0;
        in.player_assist = true;
        in.boss_assist = true;
        in.now_ms = kSnapshotNow;
        in.npc_names = &npc_names;
        in.gear_score = gear_score;
        in.force_members = force_members;
        in.roster_nicknames = roster_names;
        in.ally_band = "14";
        npc_names.npcs[kBossMob] = store::NpcNameEntry{"Gate Keeper", true};
    }

    // A local player with a cooldown and a buff, a player target with a buff,
    // a debuff and a cooldown, an ally of band 14 and a live boss casting.
    void fill_everything() {
        {
            std::unique_lock lock(store->mutex);
            auto& s = store->data;
            s.local_player_id = kSnapshotLocal;
            s.class_by_entity[kSnapshotLocal] = 2;  // band 14
            s.current_target_id = kSnapshotTarget;
            s.players.insert(kSnapshotTarget);
            s.nicknames[kSnapshotTarget] = "Rival";
            s.nicknames[kAlly] = "Friend";
            s.effects_by_entity[kSnapshotLocal][1] = effect(kBuff, kSnapshotLocal, 8'000);
            s.effects_by_entity[kSnapshotTarget][1] = effect(kBuff, kSnapshotTarget, 6'000);
            s.effects_by_entity[kSnapshotTarget][2] = effect(kDebuff, kSnapshotLocal, 4'000);
            s.bosses.insert(kSnapshotBoss);
            s.mob_codes[kSnapshotBoss] = kBossMob;
        }
        auto& st = assist.value;
        st.cooldowns[kSnapshotLocal][kOwnSkill] = running(kOwnSkill);
        st.seen_skills[kSnapshotLocal] = {kOwnSkill};
        st.cooldowns[kSnapshotTarget][kOwnSkill + 1] = running(kOwnSkill + 1);
        st.cooldowns[kAlly][kAllySkill] = running(kAllySkill);
        st.seen_skills[kAlly] = {kAllySkill};
        st.cooldowns[kSnapshotBoss][3'000'001] = running(3'000'001);
        st.seen_skills[kSnapshotBoss] = {3'000'001};
        // Started 1'000 ms ago with 3'000 to cast, aimed at the local player. Its skill 3'000'002
        // is in no seen list, so the snapshot can learn it from the cast alone.
        st.boss_casts[kSnapshotBoss] = BossCast{kSnapshotNow - 1'000, 3'000, 3'000'002, kSnapshotLocal};
        st.skill_abnormals[kBuff] = 1230;
        st.skill_abnormals[kDebuff] = 4560;
        // Belongs to no cooldown or effect in the scene, so its presence in abnormalIds shows
        // whether the whole map was sent or just the codes in use.
        st.skill_abnormals[999] = 9990;
        st.last_prune_ms = kSnapshotNow;
    }

    // Writes the panel into in and leaves the other inputs as they are, so a switch or time set by
    // a test stays in force for its later builds.
    CombatAssistSnapshot build(std::optional<std::string> panel = std::nullopt) {
        in.panel = std::move(panel);
        return build_combat_assist(*store, assist, in);
    }
    Json build_json(std::optional<std::string> panel = std::nullopt) {
        std::string text;
        serialize_combat_assist(build(std::move(panel)), text);
        return Json::parse(text);
    }

    store::StoreHandle store = store::new_data_storage();
    SharedCombatAssist assist;
    store::NpcNameTable npc_names;
    AssistSnapshotInputs in;
};

// The members that carry data, by key.
std::set<std::string> filled(const Json& snapshot) {
    std::set<std::string> keys;
    for (const auto& [key, value] : snapshot.items()) {
        // A member counts as empty if it is null, an empty list or object, or a targetId of 0.
        // Other zeros count as data, so a localId of 0 would still be reported.
        const bool empty = value.is_null() || ((value.is_array() || value.is_object()) && value.empty()) ||
                           (key == "targetId" && value == 0);
        if (!empty) keys.insert(key);
    }
    return keys;
}

TEST_F(SnapshotTest, EachPanelFillsItsMembers) {
    fill_everything();
    const std::set<std::string> common = {"nowMs", "localId", "localClassBand"};
    auto with = [&](std::initializer_list<const char*> extra) {
        auto keys = common;
        keys.insert(extra.begin(), extra.end());
        return keys;
    };
    // The cases share one state, so whatever an earlier build remembered must not show up in a
    // later panel's result. Panel names are matched exactly: Cooldown with a capital gives just
    // the common members, as pvpTeams does.
    const struct {
        std::optional<std::string> panel;
        std::set<std::string> keys;
    } cases[] = {
        {"cooldown", with({"cooldowns"})},
        {"buff", with({"buffs", "abnormalIds"})},
        {"target", with({"targetId", "targetDebuffs", "abnormalIds"})},
        {"targetBuff", with({"targetId", "targetBuffs", "abnormalIds"})},
        {"targetCooldown", with({"targetId", "targetCooldowns"})},
        {"targetStats", with({"targetId", "targetStats"})},
        {"allyCooldown", with({"allyCooldowns", "allyName"})},
        {"bossCast", with({"bossCasts", "bossCooldowns"})},
        {"pvpTeams", common},
        {"Cooldown", common},
        {std::nullopt,
         with({"targetId", "targetStats", "cooldowns", "buffs", "targetDebuffs", "targetBuffs", "targetCooldowns",
               "bossCasts", "bossCooldowns", "seenBossSkills", "bossSkillOwners", "abnormalIds", "seenSkills",
               "seenBuffs", "seenDebuffs", "seenTargetBuffs", "seenTargetCooldowns", "allyCooldowns",
               "seenAllyCooldowns", "allyName"})},
    };
    for (const auto& c : cases) {
        const Json snapshot = build_json(c.panel);
        // The members a panel does not fill are still written, as null, empty or 0, so a reader
        // finds the same 23 keys whatever the panel.
        EXPECT_EQ(snapshot.size(), 23u);
        EXPECT_EQ(filled(snapshot), c.keys) << c.panel.value_or("(none)");
    }

    const Json all = build_json();
    EXPECT_EQ(all["localId"], kSnapshotLocal);
    EXPECT_EQ(all["localClassBand"], 14);
    EXPECT_EQ(all["targetId"], kSnapshotTarget);
    EXPECT_EQ(all["targetStats"], Json::parse(R"({"entityId":200,"nickname":"Rival","gearScore":3100,"combatPower":null})"));
    EXPECT_EQ(all["cooldowns"][0]["casterId"], kSnapshotLocal);
    EXPECT_EQ(all["cooldowns"][0]["remainingMs"], 8'000);
    EXPECT_EQ(all["buffs"][0]["remainingMs"], 8'000);
    EXPECT_EQ(all["targetBuffs"][0]["skillCode"], kBuff);
    EXPECT_EQ(all["targetDebuffs"][0]["skillCode"], kDebuff);
    EXPECT_EQ(all["allyName"], "Friend");
    EXPECT_EQ(all["allyCooldowns"][0]["casterId"], kAlly);
    // Both seen skills of band 14 are listed: 14'010'000 was seen from the local player and
    // 14'020'000 from the ally.
    EXPECT_EQ(all["seenAllyCooldowns"], Json::parse("[14010000,14020000]"));
    EXPECT_EQ(all["bossCasts"][0]["targetIsMe"], true);
    EXPECT_EQ(all["bossCasts"][0]["mobCode"], kBossMob);
    EXPECT_EQ(all["bossSkillOwners"], Json::parse(R"({"3000001":"Gate Keeper","3000002":"Gate Keeper"})"));
    EXPECT_EQ(all["seenBossSkills"], Json::parse("[3000002,3000001]"));
    EXPECT_EQ(all["abnormalIds"].size(), 3u);
    // With a panel, only the codes of the items built.
    EXPECT_EQ(build_json("target")["abnormalIds"], Json::parse(R"({"456":4560})"));
}

TEST_F(SnapshotTest, BothSwitchesOff) {
    fill_everything();
    assist.value.seen_buffs = {kBuff};
    assist.value.seen_target_cooldowns = {7};
    in.player_assist = false;
    in.boss_assist = false;
    const Json s = build_json();
    // The switches stop items from being collected, but the target, its stats and the lists
    // already remembered are still reported.
    EXPECT_EQ(filled(s), (std::set<std::string>{"nowMs", "localId", "localClassBand", "targetId", "targetStats",
                                                "abnormalIds", "seenBuffs", "seenTargetCooldowns", "seenAllyCooldowns"}));
}

TEST_F(SnapshotTest, TargetChoice) {
    struct Case {
        const char* name;
        EntityId current = 0;
        std::optional<std::pair<int64_t, EntityId>> hit;  // age, target
        std::optional<std::tuple<EntityId, EntityId, int64_t>> last;  // caster, target, age
        std::optional<EntityId> selected;
        bool boss = false;
        std::optional<int64_t> hp;
        bool pvp = false;
        bool player_assist = true;
        int32_t expected = 0;
    };
    // A hit counts below 30'000 ms of age. A last skill target still counts at 120'000 ms but not
    // at 121'000, and needs the local player as caster and player_assist on. A game selection
    // replaces the current target, and a selected 0 clears it, except for a boss outside PvP whose
    // hp is unknown or above 0: that one stays the target. The local player is not accepted as its
    // own target.
    const Case cases[] = {
        {"current target", kSnapshotTarget, {}, {}, {}, false, {}, false, true, 200},
        {"recent hit", 0, std::pair<int64_t, EntityId>{29'999, 201}, {}, {}, false, {}, false, true, 201},
        {"old hit", 0, std::pair<int64_t, EntityId>{30'000, 201}, {}, {}, false, {}, false, true, 0},
        {"last target 100 s", 0, {}, std::tuple<EntityId, EntityId, int64_t>{kSnapshotLocal, 500, 100'000}, {},
         false, {}, false, true, 500},
        {"last target 120 s", 0, {}, std::tuple<EntityId, EntityId, int64_t>{kSnapshotLocal, 500, 120'000}, {},
         false, {}, false, true, 500},
        {"last target 121 s", 0, {}, std::tuple<EntityId, EntityId, int64_t>{kSnapshotLocal, 500, 121'000}, {},
         false, {}, false, true, 0},
        {"last target of another caster", 0, {}, std::tuple<EntityId, EntityId, int64_t>{77, 500, 1'000}, {},
         false, {}, false, true, 0},
        {"last target without playerAssist", 0, {},
         std::tuple<EntityId, EntityId, int64_t>{kSnapshotLocal, 500, 100'000}, {}, false, {}, false, false, 0},
        {"boss, selected 0, hp unknown", kSnapshotBoss, {}, {}, EntityId{0}, true, {}, false, true, 400},
        {"boss, selected 0, hp 0", kSnapshotBoss, {}, {}, EntityId{0}, true, 0, false, true, 0},
        {"boss, selected 0, hp 5000", kSnapshotBoss, {}, {}, EntityId{0}, true, 5'000, false, true, 400},
        {"boss, selected 0, PvP", kSnapshotBoss, {}, {}, EntityId{0}, true, {}, true, true, 0},
        {"boss, selected other", kSnapshotBoss, {}, {}, EntityId{700}, true, {}, false, true, 700},
        {"not a boss, selected 0", kSnapshotTarget, {}, {}, EntityId{0}, false, {}, false, true, 0},
        {"selected replaces", kSnapshotTarget, {}, {}, EntityId{700}, false, {}, false, true, 700},
        {"self as current target", kSnapshotLocal, {}, {}, {}, false, {}, false, true, 0},
        {"self selected", kSnapshotTarget, {}, {}, kSnapshotLocal, false, {}, false, true, 0},
    };
    for (const auto& c : cases) {
        // A fresh store and state for each row keep one row's hits, bosses and hp from deciding
        // the next. The inputs are not rebuilt, so pvp_mode and player_assist are assigned every
        // time below.
        store = store::new_data_storage();
        assist.value = CombatAssistState{};
        {
            std::unique_lock lock(store->mutex);
            auto& s = store->data;
            s.local_player_id = kSnapshotLocal;
            s.current_target_id = c.current;
            s.main_target = c.selected;
            if (c.boss) s.bosses.insert(c.current);
            if (c.hp) s.current_hp[c.current] = *c.hp;
            if (c.hit) {
                auto& fight = s.target_fights[c.hit->second];
                fight.last_hit_ms = kSnapshotNow - c.hit->first;
                fight.last_seq = 1;
            }
        }
        if (c.last) {
            auto [caster, target, age] = *c.last;
            assist.value.last_skill_target = LastSkillTarget{true, caster, target, kSnapshotNow - age};
        }
        in.pvp_mode = c.pvp;
        in.player_assist = c.player_assist;
        EXPECT_EQ(build("targetStats").target_id, c.expected) << c.name;
    }
}

TEST_F(SnapshotTest, TargetStatsSources) {
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.local_player_id = kSnapshotLocal;
        s.players.insert(kSnapshotTarget);
        s.nicknames[kSnapshotTarget] = "Rival";
        s.mob_codes[600] = 1'000;
        s.target_fights[600].last_hit_ms = kSnapshotNow - 1'000;  // latest, a mob
        s.target_fights[kSnapshotTarget].last_hit_ms = kSnapshotNow - 2'000;
    }
    // The hit log gives the latest hit target with stats.
    auto stats = build("targetStats").target_stats;
    ASSERT_TRUE(stats);
    // Mob 600 was hit later, 1'000 ms ago against 2'000, but a mob has no stats, so the search
    // goes on to the player.
    EXPECT_EQ(stats->entity_id, 200);
    // A game-selected mob: none, even with a recent player target.
    {
        std::unique_lock lock(store->mutex);
        store->data.main_target = 600;
    }
    EXPECT_FALSE(build("targetStats").target_stats);
}

TEST(AllyBand, SettingTexts) {
    const struct {
        std::optional<std::string> text;
        uint32_t band;
    } cases[] = {{"14", 14}, {"+14", 14}, {" 14 ", 14}, {"\t+19\n", 19}, {"11", 11}, {"-14", 0}, {"20", 0},
                 {"10", 0},  {"abc", 0},  {"", 0},      {"1 4", 0},      {"++14", 0}, {"99999999999", 0},
                 {std::nullopt, 0}};
    // Bands 11 and 19 are the outermost ones accepted, with white space around the number and at
    // most one plus sign. The other texts here become 0, including a number too large to fit.
    for (const auto& c : cases) EXPECT_EQ(parse_ally_band(c.text), c.band) << c.text.value_or("(none)");
}

TEST_F(SnapshotTest, AllyChoice) {
    {
        std::unique_lock lock(store->mutex);
        store->data.local_player_id = kSnapshotLocal;
        store->data.nicknames[301] = "Recent";
        store->data.nicknames[302] = "Member";
        store->data.nicknames[303] = "Idle";
        store->data.bosses.insert(305);
        store->data.mob_codes[306] = 5;
    }
    auto& st = assist.value;
    // A due prune would remove the empty map of actor 303, and that map is what makes it a
    // candidate with activity 0.
    st.last_prune_ms = kSnapshotNow;
    for (EntityId actor : {301u, 302u, 303u, 304u, 305u, 306u, kSnapshotLocal}) st.seen_skills[actor] = {kAllySkill};
    st.seen_skills[304] = {kAllySkill + 1'000'000};  // band 15
    st.cooldowns[301][kAllySkill] = running(kAllySkill, kSnapshotNow - 100);
    st.cooldowns[302][kAllySkill] = running(kAllySkill, kSnapshotNow - 900);
    st.cooldowns[303];  // no cooldowns: activity 0
    // 304, 305, 306 and the local player have the newest cooldowns, so one of them would win if
    // they were not ruled out: by band 15, as a boss, as a mob and as oneself.
    st.cooldowns[304][kAllySkill] = running(kAllySkill, kSnapshotNow);
    st.cooldowns[305][kAllySkill] = running(kAllySkill, kSnapshotNow);
    st.cooldowns[306][kAllySkill] = running(kAllySkill, kSnapshotNow);
    st.cooldowns[kSnapshotLocal][kAllySkill] = running(kAllySkill, kSnapshotNow);

    const struct {
        const char* name;
        store::HashSet<EntityId> force;
        store::HashSet<std::string> roster;
        std::optional<std::string> ally;
    } cases[] = {
        {"most recent", {}, {}, "Recent"},
        {"force member first", {302}, {}, "Member"},
        {"roster name first", {}, {"Member"}, "Member"},
        {"no cooldowns, but listed", {303}, {}, "Idle"},
    };
    for (const auto& c : cases) {
        // Membership in the force or the roster outranks activity: 302, active 900 ms ago, wins
        // over 301 at 100 ms, and even 303 with no cooldowns wins when listed.
        g_force = c.force;
        g_roster = c.roster;
        EXPECT_EQ(build("allyCooldown").ally_name, c.ally) << c.name;
    }
    // The one without cooldowns comes last.
    st.cooldowns.erase(301);
    st.cooldowns.erase(302);
    g_force.clear();
    g_roster.clear();
    const auto snap = build("allyCooldown");
    EXPECT_EQ(snap.ally_name, "Idle");
    EXPECT_TRUE(snap.ally_cooldowns.empty());
    in.ally_band = "-14";
    EXPECT_FALSE(build("allyCooldown").ally_name);
}

TEST_F(SnapshotTest, BossesAliveAndCasts) {
    constexpr EntityId kDead = 401;
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.bosses.insert(kSnapshotBoss);
        s.bosses.insert(kDead);
        // An hp of 0 makes a boss dead. kSnapshotBoss has no hp entry, which counts as alive.
        s.current_hp[kDead] = 0;
        s.mob_codes[kDead] = kBossMob;
    }
    auto& st = assist.value;
    st.last_prune_ms = kSnapshotNow;
    st.cooldowns[kDead][3'000'009] = running(3'000'009);
    st.seen_skills[kDead] = {3'000'009};
    st.boss_casts[kDead] = BossCast{kSnapshotNow - 100, 3'000, 3'000'008, 0};
    // 4'000 ms since the start of a 2'500 ms cast: it ended 1'500 ms ago and is still listed with
    // 0 left. One millisecond more, as set further down, drops it.
    st.boss_casts[kSnapshotBoss] = BossCast{kSnapshotNow - 4'000, 2'500, 3'000'001, 0};
    auto snap = build("bossCast");
    ASSERT_EQ(snap.boss_casts.size(), 1u);
    EXPECT_EQ(snap.boss_casts[0].caster_id, 400);
    EXPECT_EQ(snap.boss_casts[0].remaining_ms, 0);
    // No local player is set and the cast's target is 0; the two missing ids must not be taken for
    // a match.
    EXPECT_FALSE(snap.boss_casts[0].target_is_me);
    EXPECT_TRUE(snap.boss_cooldowns.empty());
    // The bossCast panel sends no seenBossSkills, but the shared state remembers the skill all the
    // same. Nothing of the dead boss is added.
    EXPECT_EQ(st.seen_boss_skills, std::vector<uint32_t>{3'000'001});

    st.boss_casts[kSnapshotBoss].started_ms = kSnapshotNow - 4'001;
    EXPECT_TRUE(build("bossCast").boss_casts.empty());
    // Without the switch nothing is read.
    st.boss_casts[kSnapshotBoss].started_ms = kSnapshotNow;
    in.boss_assist = false;
    EXPECT_TRUE(build("bossCast").boss_casts.empty());
}

TEST_F(SnapshotTest, SeenListsGrowWithoutRepeatsAndDebugLinesAreRateLimited) {
    fill_everything();
    in.debug_log_active = true;
    in.tracked_debuffs = "456";
    logging::LogCapture capture;
    build();
    build();
    // Still 1 ms short of the 15'000 ms between debug lines. The effects and cooldowns have ended
    // by now, so the seen lists checked next hold codes remembered from the first builds.
    in.now_ms = kSnapshotNow + 14'999;
    build();
    EXPECT_EQ(assist.value.seen_buffs, std::vector<uint32_t>{kBuff});
    EXPECT_EQ(assist.value.seen_debuffs, std::vector<uint32_t>{kDebuff});
    EXPECT_EQ(assist.value.seen_target_buffs, std::vector<uint32_t>{kBuff});
    EXPECT_EQ(assist.value.seen_target_cooldowns, std::vector<uint32_t>{kOwnSkill + 1});
    const auto lines = capture.matching("movrix_dps_lib - [");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[ASSIST_DATA] local=100 target=200 cooldowns=1 buffs=1 debuffs=1 target_buffs=1 "
                            "tracked_debuffs=456"),
              std::string::npos);
    EXPECT_NE(lines[1].find("[TARGET_STATS] candidate=200 known_player=true mob=false summon=false selected=200 "
                            "gs=Some(3100) cp=None"),
              std::string::npos);
    EXPECT_NE(lines[2].find("[TARGET_STATS_SOURCE] game_selected=None"), std::string::npos);
    in.now_ms = kSnapshotNow + 15'000;
    build();
    EXPECT_EQ(capture.matching("[ASSIST_DATA]").size(), 2u);
    in.debug_log_active = false;
    // Long past the interval, so it is the switch that keeps the lines away and not the rate
    // limit.
    in.now_ms = kSnapshotNow + 60'000;
    build();
    EXPECT_EQ(capture.matching("[ASSIST_DATA]").size(), 2u);
}

TEST_F(SnapshotTest, OwnBuffsOnePerSkillLongestFirstKept) {
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.local_player_id = kSnapshotLocal;
        s.effects_by_entity[kSnapshotLocal][1] = effect(kBuff, kSnapshotLocal, 3'000, 2);
        s.effects_by_entity[kSnapshotLocal][2] = effect(kBuff, kSnapshotLocal, 8'000, 5);
        s.effects_by_entity[kSnapshotLocal][3] = effect(kDebuff, 9, 1'000);
        s.effects_by_entity[kSnapshotLocal][4] = effect(777, kSnapshotLocal, -1);  // over
        auto endless = effect(778, kSnapshotLocal, 0);
        endless.end_ms = store::kToggleEndMs;
        s.effects_by_entity[kSnapshotLocal][5] = endless;
    }
    const auto buffs = build("buff").buffs;
    ASSERT_EQ(buffs.size(), 2u);
    // The list of the player's own effects does not sort out debuffs: the effect from entity 9 is
    // included, and comes first with 1'000 ms left against 8'000.
    EXPECT_EQ(buffs[0].skill_code, kDebuff);
    EXPECT_EQ(buffs[1].skill_code, kBuff);
    EXPECT_EQ(buffs[1].remaining_ms, 8'000);
    // Skill 123 is shown by its longer instance in slot 2: 5 stacks, and 8'000 + 5'000 = 13'000 ms
    // of duration. Slots 4 and 5 give no row, one being over and the other open-ended.
    EXPECT_EQ(buffs[1].stack_count, 5u);
    EXPECT_EQ(buffs[1].duration_ms, 13'000);
}

TEST_F(SnapshotTest, NoLocalPlayerUsesActorZero) {
    assist.value.cooldowns[0][kOwnSkill] = running(kOwnSkill);
    assist.value.seen_skills[0] = {kOwnSkill};
    assist.value.last_prune_ms = kSnapshotNow;
    // local_player_id stays unset, so the player's cooldowns are read from actor 0. With no class
    // entry either, the band comes from the seen skill: 14'010'000 / 1'000'000 = 14.
    const auto snap = build();
    EXPECT_EQ(snap.local_id, 0);
    ASSERT_EQ(snap.cooldowns.size(), 1u);
    EXPECT_EQ(snap.cooldowns[0].caster_id, 0);
    EXPECT_EQ(snap.local_class_band, 14u);  // from the seen skills
    EXPECT_TRUE(snap.buffs.empty());
}

}  // namespace
}  // namespace assist
