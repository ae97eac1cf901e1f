/*
 * Checks the JSON document built from a fight record for upload: its exact text, the rates, the
 * actor filter, the merging of buff intervals and the lookup of buff names. Nearly all tests start
 * from the same record, change a few fields, build the document and read single members back. The
 * record holds an actor and a buff that must not appear in the output, so positions in the
 * document differ from positions in the record.
 */
#include "services/upload_payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"

namespace services {
namespace {

using common::json::Json;

analysis::DetailsActorSummary actor(int32_t id, std::string nickname, std::string server_tag = {}) {
    analysis::DetailsActorSummary a;
    a.actor_id = id;
    a.nickname = std::move(nickname);
    a.server_tag = std::move(server_tag);
    a.job = "Gladiator";
    a.job_id = 1;
    return a;
}

// The name is derived from the code, so a skill in the output can be traced to its row.
analysis::DetailSkillEntry row(int32_t actor_id, int32_t code, int32_t dmg, bool is_dot = false) {
    analysis::DetailSkillEntry r;
    r.actor_id = actor_id;
    r.code = code;
    r.dmg = dmg;
    r.is_dot = is_dot;
    r.name = "skill " + std::to_string(code);
    return r;
}

replay::BuffRecord buff(uint32_t code, int64_t start, int64_t end, bool toggle = false) {
    replay::BuffRecord b;
    b.entity_id = 1;
    b.caster_id = 2;
    b.skill_code = code;
    b.start_ms = start;
    b.end_ms = end;
    b.is_toggle = toggle;
    return b;
}

// Builds a new record on every call, so a test may change its copy freely. Alice deals 300
// directly and 100 over time, 400 in 2 seconds, which gives the 200 dps used throughout. The
// record's own total of 500 is a separate figure that goes into the document unchanged.
history::FightRecord fixture() {
    history::FightRecord r;
    r.id = "f1";
    r.boss_name = "Boss";
    r.target_id = 77;
    r.start_time_ms = 1000;
    r.duration_ms = 2000;
    r.total_damage = 500;
    r.app_version = "1.0";
    r.mob_code = 9;
    r.server_id = 1001;
    r.is_final = true;
    r.upload_status = "pending";
    auto alice = actor(1, "Alice");
    alice.rdps_added = 40;
    alice.self_heal_eff = 10;
    alice.other_heal_eff = 30;
    // The actor named "123" is filtered out for its all-digit name, so Bob sits at index 2 in the
    // record and at index 1 in the document.
    r.actors = {alice, actor(3, "123"), actor(2, "Bob", "sie")};
    auto slash = row(1, 100, 300);
    slash.time = 3;
    slash.crit = 1;
    slash.specs = {true, false};
    slash.spec_hits = {2};
    slash.spec_damage = {250};
    slash.spec_min = {100};
    slash.spec_max = {150};
    // The damage-over-time row counts towards Alice's total but is not listed among her skills.
    r.details.skills = {slash, row(1, 101, 100, true)};
    // Two intervals that touch, stored out of order, and a toggle: the document shows one buff
    // from 1000 to 3000, and the toggle's 0 to 9000 leaves no trace.
    r.details.buff_timeline = {buff(500, 2000, 3000), buff(500, 1000, 2000), buff(500, 0, 9000, true)};
    r.details.boss_killed_ms = 1900;
    store::LocalPlayerBonuses own;
    // Name and server both match the actor Alice, which is how she receives character number 55.
    // The job id here is 3 while the actor's is 1, so the two sources cannot be confused in the
    // output.
    own.identity = {"Alice", 55, 3, 1001};
    own.pet_count = 2;
    own.pet_effects = {{"atk", 5}};
    own.equipped_wing_id = 8;
    // The four numbers differ, so swapping slot, grade, optid or value would show up in the
    // expected text.
    own.genus = {{"fire", 1, 2, 3, 4, "atk", "Flame"}};
    own.wings = {{8, "Wing", "rare", 1, true, {{"hp", 7}}, {}}};
    r.own_bonuses = own;
    return r;
}

TEST(UploadPayload, GoldenDocument) {
    i18n::NameTables tables;
    // Buff code 500 has no entry of its own; its name is found under 500 / 10 = 50, and that
    // becomes the skillId.
    tables.skill_names->names[50] = "Fifty";
    const std::string text = upload_payload_text(build_upload_payload(fixture(), tables));
    // The comparison is on text, so key order and number formatting count as well as values.
    // Worked figures for Alice: healEff 10 + 30 = 40, hps 40 over 2 s = 20, rdps (400 + 40) over 2
    // s = 220. Her empty server tag is filled in from server 1001, while Bob's "sie" keeps its
    // case and gives server 1301.
    EXPECT_EQ(text,
              R"({"actors":[{"actorId":1,"charNo":55,"cp":0,"deaths":0,"dps":200,"faction":"Elyos","gs":0,)"
              R"("healEff":40,"hps":20,"job":"Gladiator","jobId":1,"level":0,"nickname":"Alice",)"
              R"("otherHealEff":30,"partyHeal":0,"rdps":220,"rdpsAdded":40,"rdpsReduced":0,"regen":0,)"
              R"("region":"EU","selfHealEff":10,"serverId":1001,"serverTag":"SIE","skills":[{"casts":3,)"
              R"("code":100,"crit":1,"dmg":300,"name":"skill 100","specDmg":[250],"specHits":[2],)"
              R"("specMax":[150],"specMin":[100],"specs":[true,false]}],"totalDmg":400},)"
              R"({"actorId":2,"charNo":0,"cp":0,"deaths":0,"dps":0,"faction":"Elyos","gs":0,"healEff":0,)"
              R"("hps":0,"job":"Gladiator","jobId":1,"level":0,"nickname":"Bob","otherHealEff":0,)"
              R"("partyHeal":0,"rdps":0,"rdpsAdded":0,"rdpsReduced":0,"regen":0,"region":"EU",)"
              R"("selfHealEff":0,"serverId":1301,"serverTag":"sie","skills":[],"totalDmg":0}],)"
              R"("appVersion":"1.0","bossKilled":true,"bossKilledMs":1900,"bossName":"Boss",)"
              R"("buffs":[{"casterId":2,"endMs":3000,"entityId":1,"name":"Fifty","skillCode":500,)"
              R"("skillId":50,"startMs":1000}],"durationMs":2000,"localPlayer":{"charNo":55,)"
              R"("equippedWingId":8,"genus":[{"genusType":"fire","grade":2,"name":"Flame","optid":3,)"
              R"("slot":1,"stat":"atk","value":4}],"jobId":3,"nickname":"Alice","petCount":2,)"
              R"("petEffects":{"atk":5},"serverId":1001,"wings":[{"equipStats":{"hp":7},"equipped":true,)"
              R"("grade":"rare","level":1,"name":"Wing","ownedEffects":{},"wingId":8}]},"mobCode":9,)"
              R"("region":null,"serverId":1001,"startTimeMs":1000,"targetId":77,"totalDamage":500})");
}

TEST(UploadPayload, RatesOverTheEffectiveDuration) {
    struct Case {
        int64_t duration;
        int64_t added, reduced;
        int64_t dps, rdps, duration_out;
    };
    // Alice deals 400 (a damage-over-time row included).
    const Case cases[] = {
        {2000, 0, 0, 200, 200, 2000},      {0, 0, 0, 400'000, 400'000, 1}, {-5, 0, 0, 400'000, 400'000, 1},
        {3, 0, 0, 133'333, 133'333, 3},    {2000, 0, 500, 200, 0, 2000},   {2000, 0, 399, 200, 0, 2000},
        {2000, 10, 0, 200, 205, 2000},
    };
    for (const Case& c : cases) {
        auto record = fixture();
        record.duration_ms = c.duration;
        record.actors[0].rdps_added = c.added;
        record.actors[0].rdps_reduced = c.reduced;
        const Json doc = build_upload_payload(record, {});
        EXPECT_EQ(doc["durationMs"], c.duration_out) << c.duration;
        EXPECT_EQ(doc["actors"][0]["dps"], c.dps) << c.duration;
        EXPECT_EQ(doc["actors"][0]["rdps"], c.rdps) << c.duration << " " << c.reduced;
    }
    // No rows at all: only the credited damage counts.
    auto record = fixture();
    record.actors[2].rdps_added = 30;
    const Json doc = build_upload_payload(record, {});
    EXPECT_EQ(doc["actors"][1]["totalDmg"], 0);
    // Bob has no damage rows, so his 30 credited damage over 2 seconds gives 15.
    EXPECT_EQ(doc["actors"][1]["rdps"], 15);
}

TEST(UploadPayload, FactionActorFilterAndOwnCharacter) {
    // The faction follows the server number: the two servers from the 1000s and 2000s have one,
    // while 3001 and 0 give null rather than a default.
    const std::pair<uint16_t, Json> factions[] = {{1999, "Elyos"}, {2005, "Asmodian"}, {3001, nullptr}, {0, nullptr}};
    for (const auto& [server, faction] : factions) {
        auto record = fixture();
        record.server_id = server;
        const Json doc = build_upload_payload(record, {});
        EXPECT_EQ(doc["actors"][0]["faction"], faction) << server;
        EXPECT_EQ(doc["actors"][0]["serverId"], server);
        // Alice's identity says 1001: she is not the own character elsewhere.
        EXPECT_EQ(doc["actors"][0]["charNo"], server == 1001 ? 55 : 0);
    }

    auto record = fixture();
    // Empty names and names of ASCII digits alone are dropped, leading zeros included. An
    // Arabic-Indic digit does not count as a digit here, and one letter is enough to keep "12a".
    record.actors = {actor(1, ""), actor(2, "0042"), actor(3, "٣"), actor(4, "12a")};
    Json doc = build_upload_payload(record, {});
    ASSERT_EQ(doc["actors"].size(), 2u);
    EXPECT_EQ(doc["actors"][0]["nickname"], "٣");
    EXPECT_EQ(doc["actors"][1]["nickname"], "12a");

    record = fixture();
    // A character number of 0 means the own character is unknown: the whole localPlayer member
    // becomes null, although name and server still match Alice.
    record.own_bonuses->identity.char_no = 0;
    doc = build_upload_payload(record, {});
    EXPECT_TRUE(doc["localPlayer"].is_null());
    EXPECT_EQ(doc["actors"][0]["charNo"], 0);

    // Continues with the record from the step above. The region now replaces the "EU" the actors
    // get when the record has none, and a tag that yields no server gives id 0 and no faction
    // while the tag itself is kept.
    record.region = "NAE";
    record.actors[2].server_tag = "URA";
    doc = build_upload_payload(record, {});
    EXPECT_EQ(doc["region"], "NAE");
    EXPECT_EQ(doc["actors"][0]["region"], "NAE");
    EXPECT_EQ(doc["actors"][1]["serverId"], 0);
    EXPECT_TRUE(doc["actors"][1]["faction"].is_null());
    EXPECT_EQ(doc["actors"][1]["serverTag"], "URA");
}

TEST(UploadPayload, BuffIntervalsMerge) {
    struct Case {
        std::vector<replay::BuffRecord> records;
        std::vector<std::pair<int64_t, int64_t>> intervals;
    };
    // Intervals merge when one starts no later than the other ends: 2000 meets 2000, but 2001
    // leaves a gap of 1 ms and stays apart. In the third case the shorter interval comes first in
    // the list and lies inside the other, so neither list order nor its earlier end may cut the
    // result short.
    const Case cases[] = {
        {{buff(500, 1000, 2000), buff(500, 2000, 3000)}, {{1000, 3000}}},
        {{buff(500, 1000, 2000), buff(500, 2001, 3000)}, {{1000, 2000}, {2001, 3000}}},
        {{buff(500, 2500, 2600), buff(500, 1000, 3000)}, {{1000, 3000}}},
        {{buff(500, 1000, 2000, true)}, {}},
    };
    for (const Case& c : cases) {
        auto record = fixture();
        record.details.buff_timeline = c.records;
        const Json doc = build_upload_payload(record, {});
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const auto& b : doc["buffs"]) got.emplace_back(b["startMs"], b["endMs"]);
        EXPECT_EQ(got, c.intervals);
    }
}

TEST(UploadPayload, BuffNameResolution) {
    i18n::NameTables tables;
    tables.skill_names->names[1234] = "Direct";
    tables.skill_names->names[567] = "Tenth";
    // For code 70000 this is 273 + 16,777,216 = 16,777,489.
    const uint32_t shifted = (70000u >> 8) + 16'777'216u;
    tables.buff_names->names[7] = "Seven";
    tables.buff_names->names[shifted] = "Shifted";
    tables.buff_names->names[90000] = "AB SKILL 12";
    // The direct entry for 90000 is a placeholder name, and finding it ends the search: the buff
    // stays nameless under its own code instead of taking this entry.
    tables.buff_names->names[(90000u >> 8) + 16'777'216u] = "not reached";
    // These four sit around the edge of the placeholder pattern, which is two capital letters,
    // white space and the whole word SKILL. The first three miss it and keep their names; the last
    // matches because the ideographic space counts as white space.
    tables.buff_names->names[80000] = "Ab SKILL 1";
    tables.buff_names->names[80001] = "ABC SKILL";
    tables.buff_names->names[80002] = "AB SKILLS";
    tables.buff_names->names[80003] = "AB\u3000SKILL";
    tables.buff_names->names[60000 & ~0xFFu] = "Cleared";
    struct Case {
        uint32_t code;
        std::string name;
        uint32_t skill_id;
    };
    // A name may come from the code itself, from the code without its last digit (5678 gives 567),
    // from the shifted code, or from the code with its low byte cleared (60000 gives 59904). When
    // nothing is found, as for 123456, the name is empty and skillId is the shifted code, 482 +
    // 16,777,216.
    const Case cases[] = {
        {1234, "Direct", 1234},
        {5678, "Tenth", 567},
        {7, "Seven", 7},
        {70000, "Shifted", shifted},
        {90000, "", 90000},
        {80000, "Ab SKILL 1", 80000},
        {80001, "ABC SKILL", 80001},
        {80002, "AB SKILLS", 80002},
        {80003, "", 80003},
        {60000, "Cleared", 60000 & ~0xFFu},
        {123456, "", (123456u >> 8) + 16'777'216u},
    };
    for (const Case& c : cases) {
        auto record = fixture();
        record.details.buff_timeline = {buff(c.code, 0, 10)};
        const Json doc = build_upload_payload(record, tables);
        // A buff without a name is still uploaded, so the entry must exist in all cases.
        ASSERT_EQ(doc["buffs"].size(), 1u);
        EXPECT_EQ(doc["buffs"][0]["name"], c.name) << c.code;
        EXPECT_EQ(doc["buffs"][0]["skillId"], c.skill_id) << c.code;
    }
}

TEST(UploadPayload, ExportWritesThePrettyDocument) {
    const auto folder = std::filesystem::temp_directory_path() / ("upload_payload_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = export_upload_payload(fixture(), {}, folder);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folder / "debug_upload_payload.json");
    std::ifstream in(*path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is indented by two spaces, unlike the compact upload text, and empty objects stay
    // on one line. Parsing it back must give the same document as a direct build.
    EXPECT_NE(text.find("{\n  \"actors\": [\n    {\n"), std::string::npos);
    EXPECT_NE(text.find("\"ownedEffects\": {},"), std::string::npos);
    EXPECT_EQ(Json::parse(text), build_upload_payload(fixture(), {}));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace services
