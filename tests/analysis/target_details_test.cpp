#include "analysis/target_details.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_paths.h"

namespace analysis {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(test_paths::folder_dir() + "/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

DetailSkillEntry full_row() {
    DetailSkillEntry e;
    e.actor_id = static_cast<int32_t>(3000000000u);  // written negative
    e.code = 12780057;
    e.name = "격앙 \"x\"\\\x01";
    e.time = 12;
    e.dmg = 2147483647;
    e.multi_hit_count = 2;
    e.multi_hit_damage = 300;
    e.multi_hit_hits = 5;
    e.min_dmg = 10;
    e.max_dmg = 900;
    e.crit = 3;
    e.parry = 1;
    e.back = 4;
    e.front = 2;
    e.block = 1;
    e.perfect = 1;
    e.def_perfect = 1;
    e.double_hit = 2;
    e.endure = 1;
    e.restore = 1;
    e.smite = 1;
    e.powershard = 1;
    e.regen = 77;
    e.job = "수호성";
    e.is_dot = true;
    e.hit_timestamps = {0, 150, 18446744073709551615ull};
    e.specs = {true, false, true, false, false};
    e.spec_hits = {1, 0, 2, 0, 0};
    e.spec_damage = {100, 0, 18446744073709551615ull, 0, 0};
    e.spec_min = {100, 0, 5, 0, 0};
    e.spec_max = {100, 0, -1, 0, 0};
    return e;
}

TargetDetailsResponse full_record() {
    TargetDetailsResponse d;
    d.target_id = -1;
    d.max_hp = 9'000'000'000;
    d.total_target_damage = 5'000'000'000;
    d.battle_time = 60'000;
    d.start_time = 1'767'000'000'000;
    d.skills = {full_row(), DetailSkillEntry{}};
    d.ping_history = {{0, 35}, {500, 4294967295u}};
    store::BuffRecord buff;
    buff.abnormal_id = 4000000000u;
    buff.effect_level = 255;
    buff.entity_id = 3000000000u;
    buff.skill_code = 17070040;
    buff.slot = 7;
    buff.start_ms = 0;
    buff.end_ms = 60'000;
    buff.caster_id = 42;
    buff.is_toggle = true;
    d.buff_timeline = {buff, store::BuffRecord{}};
    d.heal_timeline = {{1, -2, 17010000, 5000, 4000, 120}};
    d.boss_killed_ms = 59'000;
    return d;
}

std::vector<DetailsActorSummary> full_actors() {
    DetailsActorSummary a{-5, "Aerin", "치유성", 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "Siel"};
    return {a, DetailsActorSummary{}};
}

TEST(TargetDetailsJson, FullRecordMatchesFixturesAndReadsBack) {
    const TargetDetailsResponse record = full_record();
    const std::string compact = serialize_target_details(record, JsonStyle::Compact);
    const std::string indented = serialize_target_details(record, JsonStyle::Indented);
    if (getenv("MOVRIX_WRITE_FIXTURES")) {
        std::ofstream(test_paths::folder_dir() + "/fixtures/target_details_compact.json", std::ios::binary) << compact;
        std::ofstream(test_paths::folder_dir() + "/fixtures/target_details_indented.json", std::ios::binary) << indented;
        std::ofstream(test_paths::folder_dir() + "/fixtures/actor_summaries.json", std::ios::binary)
            << serialize_actor_summaries(full_actors(), JsonStyle::Indented);
    }
    EXPECT_EQ(compact, fixture("target_details_compact.json"));
    EXPECT_EQ(indented, fixture("target_details_indented.json"));
    for (const std::string& text : {compact, indented}) {
        const auto back = parse_target_details(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }

    const std::string actors = serialize_actor_summaries(full_actors(), JsonStyle::Indented);
    EXPECT_EQ(actors, fixture("actor_summaries.json"));
    const auto actors_back = parse_actor_summaries(actors);
    ASSERT_TRUE(actors_back) << actors_back.error();
    EXPECT_EQ(*actors_back, full_actors());
}

TEST(TargetDetailsJson, EmptyResponseForm) {
    TargetDetailsResponse empty;
    empty.target_id = 77;
    EXPECT_EQ(serialize_target_details(empty),
              R"({"targetId":77,"maxHp":0,"totalTargetDamage":0,"battleTime":0,"startTime":0,"skills":[],)"
              R"("pingHistory":[],"buffTimeline":[],"healTimeline":[],"bossKilledMs":null})");
}

TEST(TargetDetailsJson, OlderRecordReadsWithZeros) {
    const auto old = parse_target_details(fixture("target_details_old.json"));
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->target_id, 123);
    EXPECT_EQ(old->max_hp, 0);
    EXPECT_EQ(old->start_time, 0);
    EXPECT_FALSE(old->boss_killed_ms);
    EXPECT_TRUE(old->ping_history.empty() && old->buff_timeline.empty() && old->heal_timeline.empty());
    ASSERT_EQ(old->skills.size(), 1u);
    DetailSkillEntry expected;
    expected.actor_id = 5;
    expected.code = 11020000;
    expected.name = "Slash";
    expected.time = 3;
    expected.dmg = 300;
    expected.crit = 1;
    EXPECT_EQ(old->skills[0], expected);
}

TEST(TargetDetailsJson, StrictReads) {
    struct Case {
        const char* text;
        const char* error_names;
    };
    const std::string row = R"({"actorId":1,"code":2,"name":"n","time":1,"dmg":1,"multiHitCount":0,"multiHitDamage":0,)"
                            R"("crit":0,"parry":0,"back":0,"perfect":0,"double":0,"smite":0,"powershard":0,"regen":0})";
    const std::string head = R"({"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":)";
    const std::string dup_row = row.substr(0, row.size() - 1) + R"(,"crit":1})";
    const std::string no_crit = R"({"actorId":1,"code":2,"name":"n","time":1,"dmg":1,"multiHitCount":0,)"
                                R"("multiHitDamage":0,"parry":0,"back":0,"perfect":0,"double":0,"smite":0,)"
                                R"("powershard":0,"regen":0})";
    const std::string cases[][2] = {
        {R"({"targetId":1,"totalTargetDamage":0,"battleTime":0})", "skills"},
        {R"({"skills":[],"totalTargetDamage":0,"battleTime":0})", "targetId"},
        {R"({"skills":[],"targetId":1,"battleTime":0})", "totalTargetDamage"},
        {R"({"skills":[],"targetId":1,"totalTargetDamage":0,"battleTime":0,"battleTime":1})", "battleTime"},
        {head + "[" + dup_row + "]}", "crit"},
        {head + "[" + no_crit + "]}", "crit"},
        {head + R"([],"targetId":2147483648})", "targetId"},
        {head + R"([],"buffTimeline":[{"entityId":1,"skillCode":1,"slot":1,"startMs":0}]})", "endMs"},
        {head + R"([],"healTimeline":[{"healerId":1,"targetId":1,"skillCode":1,"amount":1,"eff":1}]})", "tsMs"},
        {head + R"([],"pingHistory":[{"tsMs":1}]})", "pingMs"},
        {head + "[" + row.substr(0, row.size() - 1) + R"(,"specs":[true]})" + "]}", "specs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const auto result = parse_target_details(c[0]);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c[1]), std::string::npos) << result.error();
    }

    // A required-only row with unknown keys reads, with null optionals.
    const auto ok = parse_target_details(head + "[" + row.substr(0, row.size() - 1) +
                                         R"(,"unknown":{"x":[1]},"job":null}],"bossKilledMs":null,"extra":1})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->skills.at(0).job, "");

    EXPECT_FALSE(parse_actor_summaries(R"([{"actorId":1}])"));
    EXPECT_FALSE(parse_actor_summaries(R"([{"actorId":1,"nickname":"a","nickname":"b"}])"));
    const auto minimal = parse_actor_summaries(R"([{"actorId":-1,"nickname":"a"}])");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->at(0).actor_id, -1);
}

}  // namespace
}  // namespace analysis
