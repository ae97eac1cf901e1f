/*
 * Pins the JSON text of a fight record and of its index summary, reading and writing both. Text
 * goes through parse_fight_record into a FightRecord, out again through to_text in compact or
 * pretty form, and through summarize_fight_record into the shorter index entry. Expected strings
 * are compared by exact text, so key order, defaults and dropped keys are part of the contract.
 * One fixture holds the smallest accepted input, which the refusal table edits piece by piece;
 * another fills the optional parts and uses large or awkward values.
 */
#include "history/fight_record.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "history/fight_summary.h"

namespace history {
namespace {

using analysis::DetailSkillEntry;
using analysis::DetailsActorSummary;

// Holds just the keys a record can't do without, apart from values that may be zero or empty. The
// tests cut and replace exact substrings of this text, so respacing it or reordering its keys
// breaks their searches.
constexpr std::string_view kMinimalInput =
    R"({"id":"r1","bossName":"B","targetId":-1,"startTimeMs":5,"durationMs":6,"totalDamage":7,"jobs":[],)"
    R"("details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":[]},"actors":[]})";

// The same record after reading and writing: absent keys with a default appear, such as "maxHp":
// 0, while replay, spiritstoneEvents, mapVisit, ownBonuses and bossAdds stay out. bossKilledMs
// differs from those: without a value it is written as null.
constexpr std::string_view kMinimalPretty = R"({
  "id": "r1",
  "bossName": "B",
  "targetId": -1,
  "startTimeMs": 5,
  "durationMs": 6,
  "totalDamage": 7,
  "jobs": [],
  "jobIds": [],
  "details": {
    "targetId": 1,
    "maxHp": 0,
    "totalTargetDamage": 0,
    "battleTime": 0,
    "startTime": 0,
    "skills": [],
    "pingHistory": [],
    "buffTimeline": [],
    "healTimeline": [],
    "bossKilledMs": null
  },
  "actors": [],
  "isTrain": false,
  "appVersion": "",
  "mobCode": 0,
  "isFinal": false,
  "serverId": 0,
  "region": "",
  "uploadStatus": ""
})";

TEST(FightRecordFormat, MinimalRecordGolden) {
    auto record = parse_fight_record(kMinimalInput);
    ASSERT_TRUE(record) << record.error();
    const std::string pretty = common::json::to_text(*record, common::json::kPretty);
    EXPECT_EQ(pretty, kMinimalPretty);
    EXPECT_EQ(common::json::to_text(*record, common::json::kPretty), pretty);  // byte-identical
    std::string index;
    // The summary of a record with no actors still has "deaths":0, because the deaths were counted
    // and came to zero. An absent key would mean that no count is known.
    index += common::json::to_text(summarize_fight_record(*record));
    EXPECT_EQ(index,
              R"({"id":"r1","bossName":"B","targetId":-1,"startTimeMs":5,"durationMs":6,"totalDamage":7,"jobs":[],)"
              R"("jobIds":[],"isTrain":false,"isLive":false,"appVersion":"","mobCode":0,"uploadStatus":"","deaths":0})");
    // Reading the pretty text back and comparing compact forms shows that the filled-in defaults
    // are themselves accepted as input and don't change the record.
    auto again = parse_fight_record(pretty);
    ASSERT_TRUE(again) << again.error();
    std::string a;
    std::string b;
    a = common::json::to_text(*record);
    b = common::json::to_text(*again);
    EXPECT_EQ(a, b);
}

// Fills the optional parts and picks values near type limits, so that a field read or written with
// too narrow a type shows up as a changed number.
FightRecord full_record() {
    FightRecord f;
    f.id = "auto_-5_1767616496500";
    // The quote and the newline must be escaped in JSON, while the slash and the accented letter
    // must come out as they are.
    f.boss_name = "Boss \"Q\"\n/é";
    f.target_id = -5;
    f.start_time_ms = 1767616496500;
    f.duration_ms = 60000;
    f.total_damage = 2147483647;
    f.jobs = {"A", "B"};
    f.job_ids = {11, 12};
    f.details.target_id = -5;
    // Needs more than 32 bits, as does the 5000000000 in spec_damage below; total_damage above
    // sits at the largest i32 instead.
    f.details.max_hp = 9000000000;
    f.details.total_target_damage = 123;
    f.details.battle_time = 60000;
    f.details.start_time = 1767616496500;
    DetailSkillEntry row;
    row.actor_id = 7;
    row.code = 11010010;
    row.name = "Slash";
    row.dmg = 100;
    row.hit_timestamps = {1, 2, 3};
    row.specs = {true, false};
    row.spec_damage = {5000000000};
    f.details.skills = {row};
    f.details.ping_history = {{1767616496500, 42}};
    f.details.buff_timeline = {replay::BuffRecord{std::nullopt, std::nullopt, 7, 100, 1, 2, 3, 0, false}};
    f.details.heal_timeline = {replay::HealRecord{7, 8, -9, 10, 5, 11}};
    f.details.boss_killed_ms = 59000;
    DetailsActorSummary actor;
    actor.actor_id = 7;
    actor.nickname = "Ann";
    // One count fits a u32, but the two actors together make 8,000,000,000, which is above
    // 4,294,967,295. The summary has to stop at that maximum rather than wrap.
    actor.deaths = 4'000'000'000u;
    DetailsActorSummary other = actor;
    other.actor_id = 8;
    f.actors = {actor, other};
    f.replay = ReplayInfo{2, "auto_-5_1767616496500.replay.lz4", true, 10, 20};
    f.spiritstone_events = std::vector<SpiritstoneEvent>{{7, 100, std::nullopt}, {8, 200, 150}};
    f.map_visit = MapVisit{1010, 1767616400000};
    f.is_train = true;
    f.app_version = "1.1.55";
    f.mob_code = 2000100;
    f.is_final = true;
    f.server_id = 65535;
    f.region = "EU";
    f.upload_status = "ok";
    store::LocalPlayerBonuses bonuses;
    bonuses.identity = store::CharIdentity{"Ann", 1, 7, 2101};
    bonuses.genus = {store::GenusSlot{"atk", 1, 2, 3, 40, "Attack", "Fang"}};
    bonuses.pet_count = 2;
    // The keys are given out of order on purpose. A map keyed by number writes 2 before 10,
    // whereas sorting them as text would put "10" first.
    bonuses.pet_souls = std::map<uint32_t, uint32_t>{{10, 1}, {2, 5}};
    bonuses.pet_effects = {{"hp", 5}};
    f.own_bonuses = bonuses;
    // A stored false differs from no value: it is written as "bossAdds":false, while an empty
    // optional leaves the key out.
    f.boss_adds = false;
    return f;
}

TEST(FightRecordFormat, FullRecordRoundTripsInBothForms) {
    const FightRecord f = full_record();
    const std::string compact = common::json::to_text(f);
    EXPECT_NE(compact.find(R"("spiritstoneEvents":[{"actorId":7,"atMs":100,"deathAtMs":null},)"), std::string::npos);
    // These fragments fix the key order inside ownBonuses, which isn't the member order used to
    // build the structs: the identity is built nickname first but written charNo first.
    EXPECT_NE(compact.find(R"("ownBonuses":{"identity":{"charNo":1,"serverId":2101,"nickname":"Ann","jobId":7},)"
                           R"("genus":[{"genusType":"atk","slot":1,"grade":2,"optid":3,"value":40,"stat":"Attack",)"
                           R"("name":"Fang"}],"petCount":2,"petSouls":{"2":5,"10":1},"petEffects":{"hp":5},)"
                           R"("wings":[],"equippedWingId":0},"bossAdds":false})"),
              std::string::npos)
        << compact;
    EXPECT_NE(compact.find(R"("bossName":"Boss \"Q\"\n/é")"), std::string::npos);
    const std::string pretty = common::json::to_text(f, common::json::kPretty);
    EXPECT_EQ(pretty.back(), '}');
    // Lines must end in a bare newline on every platform, since the pretty text is compared byte
    // for byte.
    EXPECT_EQ(pretty.find('\r'), std::string::npos);
    EXPECT_NE(pretty.find("\n  \"ownBonuses\": {\n    \"identity\": {\n      \"charNo\": 1,\n      \"serverId\": 2101,"
                          "\n      \"nickname\": \"Ann\",\n      \"jobId\": 7\n    },\n    \"genus\": [\n      {\n"),
              std::string::npos)
        << pretty;
    for (const std::string& text : {compact, pretty}) {
        auto back = parse_fight_record(text);
        ASSERT_TRUE(back) << back.error();
        const std::string again = common::json::to_text(*back);
        EXPECT_EQ(again, compact);
        // Equal text alone would miss a field that the writer leaves out both times, so the parsed
        // parts are also compared with the original structs.
        EXPECT_EQ(back->details, f.details);
        EXPECT_EQ(back->actors, f.actors);
        EXPECT_EQ(back->own_bonuses, f.own_bonuses);
        EXPECT_EQ(back->boss_adds, false);
    }
    // A record from before the switch was kept says nothing: adds counted.
    auto older = parse_fight_record(kMinimalInput);
    ASSERT_TRUE(older) << older.error();
    // Tests that the optional is empty; one holding false would fail here, because EXPECT_FALSE
    // looks at presence and not at the value inside.
    EXPECT_FALSE(older->boss_adds);
    EXPECT_EQ(common::json::to_text(*older).find("bossAdds"), std::string::npos);
    const FightSummary s = summarize_fight_record(f);
    EXPECT_EQ(s.deaths, 4'294'967'295u);  // saturates
    // Both events count, whether or not they carry a death time.
    EXPECT_EQ(s.spiritstones, 2u);
    EXPECT_EQ(s.boss_killed_ms, 59000);
    std::string entry;
    entry += common::json::to_text(s);
    EXPECT_TRUE(entry.ends_with(
        R"("deaths":4294967295,"spiritstones":2,"mapVisit":{"mapId":1010,"enteredAtMs":1767616400000},"bossKilledMs":59000})"));

    // An empty list stays; no list means no count.
    FightRecord empty = f;
    empty.spiritstone_events = std::vector<SpiritstoneEvent>{};
    EXPECT_EQ(summarize_fight_record(empty).spiritstones, 0u);
    EXPECT_NE(common::json::to_text(empty, common::json::kPretty).find("\"spiritstoneEvents\": [],"), std::string::npos);
    empty.spiritstone_events.reset();
    EXPECT_FALSE(summarize_fight_record(empty).spiritstones);
}

// Edits the first match only. When the piece isn't found, the test is marked as failed and the
// text comes back unchanged, so a stale search string can't pass unnoticed as a valid case.
std::string replaced(std::string_view from, std::string_view to) {
    std::string text(kMinimalInput);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(FightRecordFormat, ReaderTable) {
    // This is the last member of the top-level object, so text put after it adds keys at the end
    // of the record: "actors":[],"serverId":65535}.
    const std::string tail = R"("actors":[])";
    // Each row pairs an input with a piece of the expected error, empty when the input is
    // accepted. The rows probe both sides of a rule: serverId 65535 passes and 65536 doesn't; an
    // unknown key may repeat, as isLive does, but a known one such as uploadStatus may not; null
    // is fine for replay but refused for jobIds, which has a default yet isn't optional. An
    // integer field refuses 7.0 and 1e3 even though their values are whole.
    const std::pair<std::string, const char*> cases[] = {
        // accepted (empty expectation)
        {replaced(tail, tail + R"(,"serverId":65535)"), ""},
        {replaced(tail, tail + R"(,"targetId2":{"a":[1]},"isLive":true,"isLive":false)"), ""},
        {replaced(tail, tail + R"(,"replay":null,"spiritstoneEvents":null,"mapVisit":null,"ownBonuses":null)"), ""},
        {std::string(kMinimalInput) + " \n\t", ""},
        // refused
        {replaced(tail, tail + R"(,"serverId":65536)"), "invalid value: integer `65536`, expected u16"},
        {replaced(tail, tail + R"(,"serverId":-1)"), "expected u16"},
        {replaced(R"("totalDamage":7)", R"("totalDamage":2147483648)"), "expected i32"},
        {replaced(R"("startTimeMs":5)", R"("startTimeMs":7.0)"), "invalid type: floating point `7.0`"},
        {replaced(R"("battleTime":0)", R"("battleTime":1e3)"), "invalid type: floating point `1e3`"},
        {replaced(tail, tail + R"(,"replay":{"version":2,"file":"x","complete":true,"frames":-1,"events":1})"),
         "expected u64"},
        {replaced(tail, tail + R"(,"replay":{"version":2,"file":"x","complete":true,"frames":1})"),
         "missing field `events`"},
        {replaced(tail, tail + R"(,"mapVisit":{"mapId":1})"), "missing field `enteredAtMs`"},
        {replaced(tail, tail + R"(,"spiritstoneEvents":[{"actorId":1}])"), "missing field `atMs`"},
        {replaced(tail, tail + R"(,"jobIds":null)"), "invalid type: null"},
        {replaced(tail, tail + R"(,"appVersion":null)"), "invalid type: null"},
        {replaced(tail, tail + R"(,"isTrain":null)"), "invalid type: null"},
        {replaced(tail, tail + R"(,"uploadStatus":"a","uploadStatus":"b")"), "duplicate field `uploadStatus`"},
        {replaced(tail, tail + R"(,"ownBonuses":{"genus":[],"petCount":0})"), "missing field `petEffects`"},
        {replaced(tail, tail + R"(,"ownBonuses":{"genus":[],"petCount":0,"petEffects":{},"wings":null})"),
         "invalid type: null"},
        {replaced(R"("skills":[])", R"("skills":null)"), "invalid type: null"},
        {replaced(R"("skills":[])", R"("skills":[],"maxHp":null)"), "invalid type: null"},
        {replaced(R"("jobs":[],)", ""), "missing field `jobs`"},
        {replaced(R"("id":"r1","bossName":"B",)", ""), "missing field `id`"},
        {replaced(R"("details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":[]})",
                  R"("details":{"totalTargetDamage":0,"skills":[]})"),
         "missing field `targetId`"},
        {replaced(tail, R"("actors":[{"job":"x"}])"), "missing field `actorId`"},
        {replaced(tail, R"("actors":[{"actorId":1,"nickname":"a","deaths":-1}])"), "expected u32"},
        {replaced(R"("skills":[])", R"("skills":[{"name":"x","time":1}])"), "missing field `actorId`"},
        {replaced(R"("skills":[])", R"("skills":[{"actorId":1,"n":"x"}])"), "missing field `code`"},
        {replaced(R"("skills":[])",
                  R"("skills":[{"actorId":1,"code":2,"n":"x","time":1,"dmg":1,"multiHitCount":1,"multiHitDamage":1,)"
                  R"("crit":1,"parry":1,"back":1,"perfect":1,"double":1,"smite":1,"powershard":1,"regen":1}])"),
         "missing field `name`"},
        {replaced(R"("skills":[])",
                  R"("skills":[{"actorId":1,"code":2,"name":"x","time":1,"dmg":1,"multiHitCount":1,"multiHitDamage":1,)"
                  R"("crit":1,"parry":1,"back":1,"perfect":1,"double":1,"smite":1,"powershard":1,"job":null,"regen":1}])"),
         "invalid type: null"},
        {replaced(R"("skills":[])", R"("skills":[],"buffTimeline":[{"entityId":1,"skillCode":1,"slot":1,"startMs":1,)"
                                    R"("endMs":1,"isToggle":1}])"),
         "expected a boolean"},
        {std::string(kMinimalInput) + "{}", "trailing characters"},
        {"[]", "expected struct FightRecord"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = parse_fight_record(text);
        if (*expected == '\0') {
            // The streamed error() is evaluated only if the check fails, so it isn't called on a
            // result that holds a record.
            EXPECT_TRUE(r) << text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(expected), std::string::npos) << text << "\n  got: " << r.error();
        // Errors from text name a position, whichever rule refused the input.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
    // Null optionals drop their keys on rewrite; the four are absent.
    auto r = parse_fight_record(replaced(tail, tail + R"(,"replay":null,"mapVisit":null)"));
    ASSERT_TRUE(r);
    EXPECT_EQ(common::json::to_text(*r, common::json::kPretty), kMinimalPretty);
}

// Covers reading from an already parsed Json value, where duplicates can't be seen and there is no
// text position to report.
TEST(FightRecordFormat, ValuePath) {
    using common::json::Json;
    // A repeated key has collapsed to its last value before it reaches us.
    auto value = Json::parse(replaced(R"("bossName":"B")", R"("bossName":"A","bossName":"B")"));
    auto r = parse_fight_record_value(value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->boss_name, "B");
    // The value keeps its floating point type, so 7.0 is refused here just as it is in text.
    value["targetId"] = 7.0;
    auto bad = parse_fight_record_value(value);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().find(" at line "), std::string::npos);
    // Puts a valid integer back first; otherwise the next read would fail on this field and never
    // reach the new ones. A negative start time is accepted.
    value["targetId"] = 7;
    value["startTimeMs"] = -5;
    value["ownBonuses"] = Json::parse(R"({"genus":[],"petCount":1,"petCount":3,"petEffects":{}})");
    r = parse_fight_record_value(value);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->own_bonuses);
    // The repeated petCount inside ownBonuses collapses the same way, and the later 3 wins over 1.
    EXPECT_EQ(r->own_bonuses->pet_count, 3u);
    const std::string once = common::json::to_text(*r);
    auto twice = parse_fight_record_value(Json::parse(once));
    ASSERT_TRUE(twice);
    const std::string again = common::json::to_text(*twice);
    EXPECT_EQ(again, once);
}

TEST(FightSummaryFormat, IndexReaderAndRebuildRead) {
    auto index = parse_fight_index(
        R"([{"id":"a","bossName":"B","targetId":1,"startTimeMs":2,"durationMs":3,"totalDamage":4,"jobs":["x"],)"
        R"("isLive":true,"deaths":null,"spiritstones":3}])");
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->at(0).is_live);
    // A null count reads as no count, and the rewrite below then leaves the deaths key out.
    EXPECT_FALSE(index->at(0).deaths);
    EXPECT_EQ(index->at(0).spiritstones, 3u);
    EXPECT_EQ(common::json::to_text(*index),
              R"([{"id":"a","bossName":"B","targetId":1,"startTimeMs":2,"durationMs":3,"totalDamage":4,"jobs":["x"],)"
              R"("jobIds":[],"isTrain":false,"isLive":true,"appVersion":"","mobCode":0,"uploadStatus":"","spiritstones":3}])");
    // One incomplete entry makes the whole index fail; it isn't skipped.
    EXPECT_FALSE(parse_fight_index(R"([{"id":"a"}])"));
    EXPECT_FALSE(parse_fight_index(R"([{"id":"a","bossName":"B","targetId":1,"startTimeMs":2,"durationMs":3,)"
                                   R"("totalDamage":4,"jobs":[],"appVersion":null}])"));
    // A whole record file read as a summary: isLive forced false.
    auto s = parse_fight_summary(std::string(kMinimalPretty).replace(1, 0, "\"isLive\":true,"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->is_live);
    // Reading a record as a summary doesn't count deaths from the actors, so the count is empty
    // here, unlike the 0 that summarize_fight_record gives for the same record.
    EXPECT_FALSE(s->deaths);
    auto missing = parse_fight_summary(R"({"id":"a","bossName":"B"})");
    ASSERT_FALSE(missing);
    // Several keys are missing, and the error names the first in field order after id and
    // bossName.
    EXPECT_NE(missing.error().find("missing field `targetId`"), std::string::npos);
}

}  // namespace
}  // namespace history
