/*
 * Pins the exact text that the two snapshot serializers write: member names and order, number
 * formats, escapes, and how unset values come out. Each text_of overload serializes into a fresh
 * string, so the tests can compare whole texts or parse them back to look at keys and row order.
 */
#include "analysis/snapshot_json.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace analysis {
namespace {

std::string text_of(const DpsSnapshot& snapshot) {
    std::string out;
    serialize_dps_snapshot(snapshot, out);
    return out;
}

std::string text_of(const PvpTeamSnapshot& snapshot) {
    std::string out;
    serialize_pvp_team_snapshot(snapshot, out);
    return out;
}

TEST(SnapshotJson, EmptySnapshotKeepsEveryMember) {
    // Unset optionals such as localPlayerId still appear, as null, and an unset boss HP is -1,
    // which keeps it apart from a boss at 0.
    EXPECT_EQ(text_of(DpsSnapshot{}),
              R"({"map":{},"targetName":"","targetMode":"bossTargets","pvpActivityMs":null,"targetId":0,)"
              R"("battleTime":0,"localPlayerId":null,"allTargetIds":[],"bossHp":-1,"bossMaxHp":0,"bossDead":false,)"
              R"("worldBoss":false,"soloAuto":false,"rdpsApproximate":false,"worldBossGroups":[]})");
}

// A boss fight with one player (id past 2^31, so written negative), a
// nickname that needs escapes, a NaN share and both kinds of group.
TEST(SnapshotJson, FixtureFightByteExact) {
    DpsSnapshot s;
    // The cast wraps the id: 3000000000 - 2^32 = -1294967296. The map key and actorId are both
    // written that way, while localPlayerId keeps 3000000000.
    DpsRow row = new_dps_row(static_cast<int32_t>(3000000000u), "Ha\"\\n", "검성");
    row.dps = 1500;
    row.rdps = 1612.25;
    row.rdps_added = 112.25;
    row.healing = 0.5;
    row.self_healing = 0.5;
    row.heal_hits = 2;
    row.amount = 45000;
    // JSON has no NaN, so the share is written as null.
    row.damage_contribution = NAN;
    row.cp = 123456;
    row.gs = 2100;
    row.deaths = 1;
    row.server_id = 1101;
    s.map.emplace(3000000000u, row);
    s.target_name = "Boss";
    s.target_mode = "pvpTargets";
    s.pvp_activity_ms = 4000;
    s.target_id = 77;
    s.battle_time = 30000;
    s.local_player_id = 3000000000LL;
    s.all_target_ids = {77, -5};
    s.boss_hp = 10;
    s.boss_max_hp = 1000;
    s.boss_dead = true;
    s.world_boss = true;
    s.rdps_approximate = true;
    // An unset forceKey is left out of the object, as in g1, unlike an unset localPlayerId, which
    // is written as null. The last two numbers are forceMemberCount and partyNumber.
    s.world_boss_groups = {
        {"g1", {1, 2}, 2, std::nullopt, 0, 1},
        {"g2", {3}, 1, std::string("f"), 9, 2},
    };
    EXPECT_EQ(text_of(s),
              R"({"map":{"-1294967296":{"job":"검성","dps":1500.0,"rdps":1612.25,"rdpsAdded":112.25,)"
              R"("rdpsReduced":0.0,"otherHealing":0.0,"selfHealing":0.5,"healing":0.5,"hps":0.0,)"
              R"("healingPercent":0.0,"healingRaw":0.0,"healHits":2,"amount":45000.0,"damageContribution":null,)"
              R"("nickname":"Ha\"\\n","actorId":-1294967296,"cp":123456,"gs":2100,"deaths":1,"serverId":1101}},)"
              R"("targetName":"Boss","targetMode":"pvpTargets","pvpActivityMs":4000,"targetId":77,)"
              R"("battleTime":30000,"localPlayerId":3000000000,"allTargetIds":[77,-5],"bossHp":10,)"
              R"("bossMaxHp":1000,"bossDead":true,"worldBoss":true,"soloAuto":false,"rdpsApproximate":true,)"
              R"("worldBossGroups":[{"key":"g1","members":[1,2],"memberCount":2,"forceMemberCount":0,)"
              R"("partyNumber":1},{"key":"g2","members":[3],"memberCount":1,"forceKey":"f",)"
              R"("forceMemberCount":9,"partyNumber":2}]})");
}

TEST(SnapshotJson, ManyRowsParseBackKeyedByTheirIds) {
    DpsSnapshot s;
    for (uint32_t id = 1; id <= 24; ++id) s.map.emplace(id, new_dps_row(static_cast<int32_t>(id), "p", ""));
    auto parsed = nlohmann::json::parse(text_of(s));
    // A text that parses shows that the separators between many rows hold up, and 24 keys show
    // that no row was lost.
    ASSERT_EQ(parsed["map"].size(), 24u);
    for (auto& [key, row] : parsed["map"].items()) EXPECT_EQ(key, std::to_string(row["actorId"].get<int>()));
}

// The rows' order in the text is the actor ids', whatever order the rows
// were made in: that order follows the seeds of the tables the pass walked.
TEST(SnapshotJson, RowsInIdOrderWhateverTheyWereMadeIn) {
    const std::vector<std::vector<uint32_t>> orders = {
        {1, 5, 7, 42, 2147483647u, 3000000000u},
        {3000000000u, 2147483647u, 42, 7, 5, 1},
        {42, 1, 3000000000u, 7, 2147483647u, 5},
        {7, 3000000000u, 5, 1, 42, 2147483647u},
    };
    // Equal texts collapse into one entry, so a size of 1 means that all four insertion orders
    // gave the same bytes.
    std::set<std::string> texts;
    for (const auto& order : orders) {
        DpsSnapshot s;
        for (uint32_t id : order) s.map.emplace(id, new_dps_row(static_cast<int32_t>(id), "p" + std::to_string(id), ""));
        texts.insert(text_of(s));
    }
    ASSERT_EQ(texts.size(), 1u);
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them
    // as strings and hide the order under test.
    const auto parsed = nlohmann::ordered_json::parse(*texts.begin());
    for (const auto& [key, row] : parsed["map"].items()) keys.push_back(key);
    // The order follows the unsigned id, not the printed key: 3000000000 comes last although it
    // prints as negative, and 42 comes before 2147483647, which a string sort would reverse.
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "5", "7", "42", "2147483647", "-1294967296"}));
}

TEST(SnapshotJson, DefaultPvpTeamSnapshot) {
    PvpTeamSnapshot s;
    s.now_ms = 5000;
    s.local_id = 7;
    EXPECT_EQ(text_of(s),
              R"({"nowMs":5000,"matchKey":null,"localId":7,"activeMs":0,)"
              R"("own":{"total":0,"perSecond":0.0,"members":[]},"opponents":{"total":0,"perSecond":0.0,"members":[]},)"
              R"("rosterConfirmed":false,"truncated":false,"ownPartyGroups":[]})");
}

TEST(SnapshotJson, PvpMembersEffectsAndGroups) {
    PvpTeamSnapshot s;
    s.now_ms = 9;
    s.match_key = 4000000000u;
    s.local_id = static_cast<int32_t>(3000000000u);
    s.active_ms = 1000;
    PvpTeamMember known;
    known.id = 7;
    known.name = "A\"a";
    known.job = "궁성";
    known.cp = 5;
    known.gs = 6;
    known.hp = 900;
    known.max_hp = 1000;
    known.total = 1500;
    known.per_second = 1500;
    // remainingMs is written as given, not worked out: -1000 + 10000 - 9 would be 8991, yet the
    // text holds 4000. The unset abnormalId and stackCount become null; the debuff below sets them
    // to 3 and 5.
    known.buffs = {{11000000, -1000, 10000, std::nullopt, 4000, std::nullopt}};
    known.debuffs = {{12, 1, 2, 3u, 4, 5u}};
    s.own = {1500, 1500, {known}};
    // With just a name set, cp, gs, hp and maxHp come out as null, while id stays 0 and job an
    // empty string. The NaN rate becomes null too.
    PvpTeamMember unknown;
    unknown.name = "B";
    unknown.per_second = NAN;
    s.opponents = {0, 0, {unknown}};
    s.roster_confirmed = true;
    s.truncated = true;
    // Names in the groups need the same escaping as member names, and an empty group stays in the
    // list as [].
    s.own_party_groups = {{"A\"a", "C"}, {}};
    EXPECT_EQ(text_of(s),
              R"({"nowMs":9,"matchKey":4000000000,"localId":-1294967296,"activeMs":1000,"own":{"total":1500,)"
              R"("perSecond":1500.0,"members":[{"id":7,"name":"A\"a","job":"궁성","cp":5,"gs":6,"hp":900,)"
              R"("maxHp":1000,"dead":false,"total":1500,"perSecond":1500.0,"buffs":[{"skillCode":11000000,)"
              R"("startedMs":-1000,"durationMs":10000,"abnormalId":null,"remainingMs":4000,"stackCount":null}],)"
              R"("debuffs":[{"skillCode":12,"startedMs":1,"durationMs":2,"abnormalId":3,"remainingMs":4,)"
              R"("stackCount":5}]}]},"opponents":{"total":0,"perSecond":0.0,"members":[{"id":0,"name":"B",)"
              R"("job":"","cp":null,"gs":null,"hp":null,"maxHp":null,"dead":false,"total":0,"perSecond":null,)"
              R"("buffs":[],"debuffs":[]}]},"rosterConfirmed":true,"truncated":true,)"
              R"("ownPartyGroups":[["A\"a","C"],[]]})");
}

}  // namespace
}  // namespace analysis
