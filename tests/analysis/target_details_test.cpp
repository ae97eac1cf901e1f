/*
 * Pins down the JSON form of the target details and of the actor summaries, in both directions.
 * Full records are written, compared byte for byte with stored fixture files, and read back to
 * equal values. The reading rules are kept in tables: small text builders add one variation to a
 * minimal valid document, and check_cases expects it either to read or to fail with a given
 * fragment in the error. A change of key names, key order or spacing therefore shows up as a
 * difference from the fixtures.
 */
#include "analysis/target_details.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "test_paths.h"

namespace analysis {
namespace {

using common::json::from_text;
using common::json::to_text;
constexpr auto kPretty = common::json::Writer::Style::Pretty;

// Opened in binary mode so that line endings arrive unchanged for the exact comparison. A file
// that cannot be opened yields an empty string, which then fails the comparison.
std::string fixture(const std::string& name) {
    std::ifstream in(test_paths::folder_dir() + "/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills the row with awkward values, so that a lost field, a narrowed number or a missing escape
// changes the text.
DetailSkillEntry full_row() {
    DetailSkillEntry e;
    // The id is above the signed 32-bit range and wraps to 3000000000 - 4294967296 = -1294967296.
    e.actor_id = static_cast<int32_t>(3000000000u);  // written negative
    e.code = 12780057;
    // Combines Korean text, quotes, a backslash and a control character, which need different
    // treatment in a JSON string.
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
    // The largest 64-bit value would not survive a detour through a double, so this catches a
    // reader that parses integers that way.
    e.hit_timestamps = {0, 150, INT64_MAX};
    // The five spec lists are parallel: slots 0 and 2 carry data, the others stay zero.
    e.specs = {true, false, true, false, false};
    e.spec_hits = {1, 0, 2, 0, 0};
    e.spec_damage = {100, 0, INT64_MAX, 0, 0};
    e.spec_min = {100, 0, 5, 0, 0};
    // The maximum of slot 2 lies below its minimum of 5 on purpose: the JSON code carries values
    // as they are and does not check them against each other.
    e.spec_max = {100, 0, -1, 0, 0};
    return e;
}

TargetDetailsResponse full_record() {
    TargetDetailsResponse d;
    d.target_id = -1;
    // This and the total damage need more than 32 bits.
    d.max_hp = 9'000'000'000;
    d.total_target_damage = 5'000'000'000;
    d.battle_time = 60'000;
    d.start_time = 1'767'000'000'000;
    DetailSkillEntry empty_row;
    // Gives the otherwise default row five zeros per spec list, so the fixture shows filled lists
    // beside the row's default values.
    empty_row.specs.assign(5, false);
    empty_row.spec_hits.assign(5, 0);
    empty_row.spec_damage.assign(5, 0);
    empty_row.spec_min.assign(5, 0);
    empty_row.spec_max.assign(5, 0);
    d.skills = {full_row(), empty_row};
    d.ping_history = {{0, 35}, {500, INT32_MAX}};
    BuffRecord buff;
    // Fits only an unsigned 32-bit field; a signed one would turn it negative.
    buff.abnormal_id = 4000000000u;
    // The highest level that reads back; the table below shows 256 being refused.
    buff.effect_level = 255;
    buff.entity_id = static_cast<int32_t>(3000000000u);
    buff.skill_code = 17070040;
    buff.slot = 7;
    buff.start_ms = 0;
    buff.end_ms = 60'000;
    buff.caster_id = 42;
    buff.is_toggle = true;
    // The default record beside the full one covers the written form of unset fields.
    d.buff_timeline = {buff, BuffRecord{}};
    d.heal_timeline = {{1, -2, 17010000, 5000, 4000, 120}};
    d.boss_killed_ms = 59'000;
    return d;
}

// Positional initialisation depends on the member order of DetailsActorSummary. The numbers 1 to
// 12 run from the party heal to the level and are all different, so two swapped fields would show.
std::vector<DetailsActorSummary> full_actors() {
    DetailsActorSummary a{-5, "Aerin", "치유성", 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "Siel"};
    return {a, DetailsActorSummary{}};
}

TEST(TargetDetailsJson, FullRecordMatchesFixturesAndReadsBack) {
    const TargetDetailsResponse record = full_record();
    const std::string compact = to_text(record);
    const std::string indented = to_text(record, kPretty);
    // With this variable set, the run first replaces the three fixture files and then compares
    // against them, so it passes whatever the output is. Look at the changed files before keeping
    // them. Each stream is a temporary that closes at the end of its statement, so the files are
    // complete when they are read again below.
    if (getenv("MOVRIX_WRITE_FIXTURES")) {
        std::ofstream(test_paths::folder_dir() + "/fixtures/target_details_compact.json", std::ios::binary) << compact;
        std::ofstream(test_paths::folder_dir() + "/fixtures/target_details_indented.json", std::ios::binary) << indented;
        std::ofstream(test_paths::folder_dir() + "/fixtures/actor_summaries.json", std::ios::binary)
            << to_text(full_actors(), kPretty);
    }
    EXPECT_EQ(compact, fixture("target_details_compact.json"));
    EXPECT_EQ(indented, fixture("target_details_indented.json"));
    // Spacing must not matter to the reader: both styles give back the same record.
    for (const std::string& text : {compact, indented}) {
        const auto back = from_text<TargetDetailsResponse>(text);
        // Stops here with the reader's message, since the value may not be accessed after a failed
        // read.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }

    const std::string actors = to_text(full_actors(), kPretty);
    EXPECT_EQ(actors, fixture("actor_summaries.json"));
    const auto actors_back = from_text<std::vector<DetailsActorSummary>>(actors);
    ASSERT_TRUE(actors_back) << actors_back.error();
    EXPECT_EQ(*actors_back, full_actors());
}

// Empty lists and the unset kill time are still written, the latter as null, so a consumer can
// count on finding each key.
TEST(TargetDetailsJson, EmptyResponseForm) {
    TargetDetailsResponse empty;
    empty.target_id = 77;
    EXPECT_EQ(to_text(empty),
              R"({"targetId":77,"maxHp":0,"totalTargetDamage":0,"battleTime":0,"startTime":0,"skills":[],)"
              R"("pingHistory":[],"buffTimeline":[],"healTimeline":[],"bossKilledMs":null})");
}

TEST(TargetDetailsJson, OlderRecordReadsWithZeros) {
    const auto old = from_text<TargetDetailsResponse>(fixture("target_details_old.json"));
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->target_id, 123);
    EXPECT_EQ(old->max_hp, 0);
    EXPECT_EQ(old->start_time, 0);
    EXPECT_FALSE(old->boss_killed_ms);
    EXPECT_TRUE(old->ping_history.empty() && old->buff_timeline.empty() && old->heal_timeline.empty());
    ASSERT_EQ(old->skills.size(), 1u);
    // Only the values expected from the file are set. The comparison of the whole row then also
    // proves that the remaining fields read as their defaults.
    DetailSkillEntry expected;
    expected.actor_id = 5;
    expected.code = 11020000;
    expected.name = "Slash";
    expected.time = 3;
    expected.dmg = 300;
    expected.crit = 1;
    EXPECT_EQ(old->skills[0], expected);
}

// The record file's reading rules, one row per case: the text, and either
// "" (reads) or a fragment the error must hold.
struct ReadCase {
    // Also used as the trace, so a failure prints the text that caused it.
    std::string text;
    std::string error;
};

// The parser is passed in, so the same loop serves details and actor lists; its result must
// convert to bool and offer error().
void check_cases(const std::vector<ReadCase>& cases, auto parse) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            // A text that reads when it should fail ends this helper at once and skips the
            // remaining cases, because error() has no meaning on a success. The calling test still
            // goes on.
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        }
    }
}

// Holds the required keys of a skill row and leaves the object open, so that further members can
// be added before the closing brace.
const std::string kRow = R"({"actorId":1,"code":2,"name":"n","time":1,"dmg":1,"multiHitCount":0,"multiHitDamage":0,)"
                         R"("crit":0,"parry":0,"back":0,"perfect":0,"double":0,"smite":0,"powershard":0,"regen":0)";
// Ends right after the skills key; whoever uses it supplies the list and the closing brace.
const std::string kHead = R"({"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":)";

// Details holding one skill row of the required keys plus `extra`.
std::string with_row(const std::string& extra) { return kHead + "[" + kRow + extra + "}]}"; }
// Details with no rows plus `extra` members.
std::string with_details(const std::string& extra) { return kHead + "[]" + extra + "}"; }

// A missing required key is reported by name, and so is a known key given twice, while unknown
// keys may repeat and hold anything. Null is accepted for bossKilledMs and abnormalId but not in
// place of a list or a plain number.
TEST(TargetDetailsJson, DetailsTable) {
    // Integers must be written plainly, so 1e3 fails although its value is whole. The limits are
    // exact: a targetId of -2147483648 reads and 2147483648 does not. After the document,
    // whitespace is allowed and other text is not.
    check_cases(
        {
            {with_details(""), ""},
            {R"({"targetId":1,"totalTargetDamage":0,"battleTime":0})", "skills"},
            {R"({"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":null})", "invalid"},
            {R"({"skills":[],"totalTargetDamage":0})", "targetId"},
            {R"({"skills":[],"targetId":1,"battleTime":0})", "totalTargetDamage"},
            {R"({"skills":[],"targetId":1,"totalTargetDamage":0})", "battleTime"},
            {with_details(R"(,"targetId":2)"), "targetId"},
            {with_details(R"(,"other":[1,{"a":null}],"other":2)"), ""},
            {R"({"targetId":2147483648,"totalTargetDamage":0,"battleTime":0,"skills":[]})", "invalid"},
            {R"({"targetId":-2147483648,"totalTargetDamage":0,"battleTime":0,"skills":[]})", ""},
            {R"({"targetId":1,"totalTargetDamage":0,"battleTime":1.5,"skills":[]})", "invalid"},
            {R"({"targetId":1,"totalTargetDamage":0,"battleTime":1e3,"skills":[]})", "invalid"},
            {with_details(R"(,"maxHp":9223372036854775807)"), ""},
            {with_details(R"(,"maxHp":9223372036854775808)"), "invalid"},
            {with_details(R"(,"maxHp":null)"), "invalid"},
            {with_details(R"(,"pingHistory":null)"), "invalid"},
            {with_details(R"(,"buffTimeline":null)"), "invalid"},
            {with_details(R"(,"healTimeline":null)"), "invalid"},
            {with_details(R"(,"bossKilledMs":null)"), ""},
            {with_details(R"(,"bossKilledMs":"1")"), "invalid"},
            {with_details("") + " \n", ""},
            {with_details("") + " x", "trailing"},
            // Timelines.
            {with_details(R"(,"pingHistory":[{"tsMs":1,"pingMs":2147483647}])"), ""},
            {with_details(R"(,"pingHistory":[{"tsMs":1,"pingMs":2147483648}])"), "invalid"},
            {with_details(R"(,"pingHistory":[{"pingMs":1}])"), "tsMs"},
            {with_details(R"(,"pingHistory":[{"tsMs":1}])"), "pingMs"},
            {with_details(R"(,"buffTimeline":[{"abnormalId":null,"entityId":1,"skillCode":1,"slot":1,)"
                          R"("startMs":0,"endMs":0,"x":{"y":[]}}])"),
             ""},
            {with_details(R"(,"buffTimeline":[{"effectLevel":256,"entityId":1,"skillCode":1,"slot":1,)"
                          R"("startMs":0,"endMs":0}])"),
             "invalid"},
            {with_details(R"(,"buffTimeline":[{"entityId":1,"skillCode":1,"slot":1,"startMs":0,"endMs":0,)"
                          R"("isToggle":1}])"),
             "invalid"},
            {with_details(R"(,"buffTimeline":[{"entityId":1,"skillCode":1,"slot":1,"startMs":0}])"), "endMs"},
            {with_details(R"(,"healTimeline":[{"healerId":1,"targetId":1,"skillCode":1,"amount":1,"eff":1}])"),
             "tsMs"},
        },
        [](const std::string& text) { return from_text<TargetDetailsResponse>(text); });

    // Only the required keys: every default, and all ten keys written back.
    const auto minimal = from_text<TargetDetailsResponse>(with_details(""));
    ASSERT_TRUE(minimal);
    TargetDetailsResponse expected;
    expected.target_id = 1;
    EXPECT_EQ(*minimal, expected);
    EXPECT_EQ(to_text(*minimal),
              R"({"targetId":1,"maxHp":0,"totalTargetDamage":0,"battleTime":0,"startTime":0,"skills":[],)"
              R"("pingHistory":[],"buffTimeline":[],"healTimeline":[],"bossKilledMs":null})");
    const auto buff = from_text<TargetDetailsResponse>(
        with_details(R"(,"buffTimeline":[{"abnormalId":null,"entityId":1,"skillCode":1,"slot":1,"startMs":0,)"
                     R"("endMs":0}])"));
    ASSERT_TRUE(buff);
    // An explicit null abnormalId and an absent effectLevel both end up unset, while the absent
    // caster and toggle become 0 and false.
    EXPECT_EQ(buff->buff_timeline.at(0), (BuffRecord{std::nullopt, std::nullopt, 1, 1, 1, 0, 0, 0, false}));
}

// The same rules one level down, inside a skill row: 10.0 is refused for an integer field, a
// negative minimum is accepted, and a wrong element inside a list fails the whole document.
TEST(TargetDetailsJson, SkillRowTable) {
    check_cases(
        {
            {with_row(""), ""},
            {kHead + "[" + kRow + R"(,"crit":1})" + "]}", "crit"},
            {with_row(R"(,"zz":1,"zz":{"a":[null]})"), ""},
            {with_row(R"(,"job":null)"), "invalid"},
            {with_row(R"(,"job":"")"), ""},
            {with_row(R"(,"isDot":0)"), "invalid"},
            {with_row(R"(,"minDmg":10.0)"), "invalid"},
            {with_row(R"(,"minDmg":1e3)"), "invalid"},
            {with_row(R"(,"minDmg":-5)"), ""},
            {with_row(R"(,"maxDmg":2147483647)"), ""},
            {with_row(R"(,"maxDmg":2147483648)"), "invalid"},
            {with_row(R"(,"hitTimestamps":[-9223372036854775808,9223372036854775807])"), ""},
            {with_row(R"(,"hitTimestamps":[9223372036854775808])"), "invalid"},
            {with_row(R"(,"hitTimestamps":null)"), "invalid"},
            {with_row(R"(,"specDamage":[1.5])"), "invalid"},
            {with_row(R"(,"specHits":[2147483648])"), "invalid"},
            {with_row(R"(,"specs":[1])"), "invalid"},
            {with_row(R"(,"specs":[true,false,true],"specHits":[1,2])"), ""},
            // A key differing only in case, or a one-letter key, stands for nothing.
            {kHead + R"([{"actorId":1,"code":2,"n":"n","Name":"n","time":1,"dmg":1,"multiHitCount":0,)"
                         R"("multiHitDamage":0,"crit":0,"parry":0,"back":0,"perfect":0,"double":0,"smite":0,)"
                         R"("powershard":0,"regen":0}]})",
             "name"},
            {kHead + R"([{"code":2,"time":1,"dmg":1,"multiHitCount":0,"multiHitDamage":0,"crit":0,"parry":0,)"
                         R"("back":0,"perfect":0,"double":0,"smite":0,"powershard":0,"regen":0}]})",
             "actorId"},
            {kHead + R"([{"actorId":1,"name":"n","dmg":1,"multiHitCount":0,"multiHitDamage":0,"crit":0,"parry":0,)"
                         R"("back":0,"perfect":0,"double":0,"smite":0,"powershard":0,"regen":0}]})",
             "code"},
            {kHead + R"([{"actorId":1,"code":2,"name":"n","time":1,"dmg":1,"multiHitCount":0,"multiHitDamage":0,)"
                         R"("crit":0,"parry":0,"back":0,"perfect":0,"double":0,"smite":0,"powershard":0}]})",
             "regen"},
        },
        [](const std::string& text) { return from_text<TargetDetailsResponse>(text); });

    // Unequal list lengths are kept as they are.
    const auto uneven = from_text<TargetDetailsResponse>(with_row(R"(,"specs":[true,false,true],"specHits":[1,2])"));
    ASSERT_TRUE(uneven);
    const DetailSkillEntry& e = uneven->skills.at(0);
    EXPECT_EQ(e.specs, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(e.spec_hits, (std::vector<int32_t>{1, 2}));
    // An absent list stays empty and is not filled up with five zeros, so code using these lists
    // has to check their lengths.
    EXPECT_TRUE(e.spec_damage.empty());
    // Compares the two results as a whole, so a failed second read would count as a difference
    // too.
    EXPECT_EQ(from_text<TargetDetailsResponse>(to_text(*uneven, kPretty)), uneven);
}

// Only actorId and nickname are required. The level reads up to 4294967295, the unsigned 32-bit
// limit, while hitsReceived already fails at 2147483648 and a negative death count is refused.
TEST(TargetDetailsJson, ActorTable) {
    check_cases(
        {
            {R"([])", ""},
            {R"([{"actorId":1,"nickname":"a"}])", ""},
            {R"([{"actorId":1}])", "nickname"},
            {R"([{"actorId":1,"nickname":null}])", "invalid"},
            {R"([{"job":""}])", "actorId"},
            {R"([{"actorId":1,"nickname":"a","nickname":"b"}])", "nickname"},
            {R"([{"actorId":1,"nickname":"a","deaths":-1}])", "invalid"},
            {R"([{"actorId":1,"nickname":"a","level":4294967295}])", ""},
            {R"([{"actorId":1,"nickname":"a","level":4294967296}])", "invalid"},
            {R"([{"actorId":1,"nickname":"a","job":null}])", "invalid"},
            {R"([{"actorId":1,"nickname":"a","hitsReceived":2147483648}])", "invalid"},
            {R"([{"actorId":1,"nickname":"a","gs":1e2}])", "invalid"},
        },
        [](const std::string& text) { return from_text<std::vector<DetailsActorSummary>>(text); });
    // Null in place of the list fails like any other wrong type.
    EXPECT_FALSE(from_text<std::vector<DetailsActorSummary>>("null"));
    // The unknown member x holds nested values, which the reader must step over as a whole to find
    // the end of the object.
    const auto minimal = from_text<std::vector<DetailsActorSummary>>(R"([{"actorId":-1,"nickname":"a","x":[1,{}]}])");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->at(0), (DetailsActorSummary{-1, "a"}));
    // Two known keys were read, but all seventeen are written, with zeros and empty strings for
    // the rest.
    EXPECT_EQ(to_text(*minimal),
              R"([{"actorId":-1,"nickname":"a","job":"","jobId":0,"partyHeal":0,"regen":0,"otherHealEff":0,)"
              R"("selfHealEff":0,"damageReceived":0,"hitsReceived":0,"rdpsAdded":0,"rdpsReduced":0,"deaths":0,)"
              R"("gs":0,"cp":0,"level":0,"serverTag":""}])");
}

TEST(TargetDetailsJson, InvalidUtf8NamesAreWrittenReadable) {
    TargetDetailsResponse d;
    DetailSkillEntry row;
    // The byte 0xff cannot occur in valid UTF-8.
    row.name = "a\xff";
    d.skills = {row};
    const std::string text = to_text(d);
    // The bad byte is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, and the valid letter
    // before it is kept.
    EXPECT_NE(text.find("\"name\":\"a\xef\xbf\xbd\""), std::string::npos) << text;
    // The replacement changes the name, so this asks only that the text can be read again, not
    // that it gives back the same row.
    EXPECT_TRUE(from_text<TargetDetailsResponse>(text));
}

}  // namespace
}  // namespace analysis
