/*
 * Checks the two catalogues behind damage credit, party buffs and global effects, and the function
 * that books shares into a credit map. Party buffs are found by a skill code that also carries the
 * level, and a level outside the listed ones takes the nearest end. Global effects are found by
 * exact id and exact level. The level entry found there is what the credit function takes, adding
 * to buckets kept per name and per receiver key. Other tests cover parse errors and the choice
 * between a reference folder and the compiled-in documents.
 */
#include "gamedata/rdps_catalogues.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "common/embedded.h"

namespace gamedata {
namespace {

TEST(PartyBuffCatalog, ShippedDocumentLookups) {
    const PartyBuffCatalog& catalog = load_party_buff_catalog();
    ASSERT_EQ(catalog.size(), 8u);
    struct Case {
        int32_t code;
        int32_t base;
        int32_t level;
        bool found;
        double amp;
    };
    // The last four digits hold ten times the level plus a rest: 12780057 has base 12780000 and
    // remainder 57, and 57 / 10 is level 5. Adding 9999 gives level 999 in the same base, while
    // adding 10000 moves on to base 12790000. The levels of 17070000 are listed one by one because
    // its amp changes between 3 and 4.
    const Case cases[] = {
        {12780000 + 57, 12780000, 5, true, 15},     // Fury level 5
        {12780000, 12780000, 0, true, 11},          // below the lowest level
        {12780000 + 350, 12780000, 35, true, 40},   // above the highest level
        {12120000 + 10, 12120000, 1, true, 25},     // Taunt: lowest listed level is 2
        {17070020, 17070000, 2, true, 5},           // Chain of Torment
        {17070030, 17070000, 3, true, 5},
        {17070040, 17070000, 4, true, 15},
        {17070090, 17070000, 9, true, 15},
        {12780000 + 9999, 12780000, 999, true, 40},
        {12780000 + 10000, 12790000, 0, false, 0},  // the next skill's base
        {11780000 + 30 * 10, 11780000, 30, true, 31},
        {-12780057, -12780000, -5, false, 0},       // truncation toward zero
    };
    for (const Case& c : cases) {
        // Names the code in failures below, which would otherwise not tell which case was running.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(base_skill_code(c.code), c.base);
        EXPECT_EQ(skill_level_of(c.code), c.level);
        const CatalogBuff* entry = find_party_buff(c.code);
        // Leaves the test if presence is not as expected; cases without an entry then skip the amp
        // check, which needs one.
        ASSERT_EQ(entry != nullptr, c.found);
        if (entry) {
            EXPECT_DOUBLE_EQ(amp_at_level(*entry, skill_level_of(c.code)), c.amp);
        }
    }

    // Three exclusive groups of two; the null-group entries have none.
    const auto group = [&](int32_t code) { return catalog.at(code).exclusive_group; };
    // The left side checks that a group is set, because two empty optionals would also compare
    // equal.
    EXPECT_TRUE(group(12780000) && group(12780000) == group(11780000));
    EXPECT_TRUE(group(17410000) && group(17410000) == group(18190000));
    EXPECT_TRUE(group(17070000) && group(17070000) == group(18780000));
    EXPECT_NE(group(12780000), group(17410000));
    EXPECT_NE(group(17410000), group(17070000));
    // An entry without a group must not look as if it shared one with another such entry.
    EXPECT_FALSE(group(12120000));
    EXPECT_FALSE(group(15320000));
    EXPECT_TRUE(catalog.at(12780000).party_amp);
    EXPECT_FALSE(catalog.at(12120000).party_amp);
    EXPECT_TRUE(catalog.at(15320000).owner_only);
    EXPECT_FALSE(catalog.at(17070000).owner_only);
}

TEST(PartyBuffCatalog, ParseRules) {
    // Level names: "+"/"-" and digits within i32; others dropped silently.
    auto parsed = parse_party_buff_catalog(R"({"buffs":{"x":{"skillId":100,"kind":"self_party_amp",
        "sourceRestriction":"owner_only","effectKind":"critical_damage_taken","exclusiveGroup":null,
        "ampByLevel":{"3":3,"+1":1,"x":9,"-2":-2,"":7,"+-4":7,"2147483648":7,"--1":7}}}})");
    ASSERT_TRUE(parsed) << parsed.error();
    const CatalogBuff& entry = parsed->at(100);
    // Levels end up sorted by number, not in document order: 3, +1, -2 becomes -2, 1, 3.
    // "2147483648" is dropped because it is one above the i32 maximum, and "+-4" and "--1" because
    // they have two signs.
    EXPECT_EQ(entry.levels, (std::vector<AmpLevel>{{-2, -2}, {1, 1}, {3, 3}}));
    // The three flags come from three separate strings: "kind", "sourceRestriction" and
    // "effectKind".
    EXPECT_TRUE(entry.party_amp && entry.owner_only && entry.crit_damage_taken);
    EXPECT_FALSE(entry.exclusive_group);

    // A later entry with the same skill id replaces the earlier one; a
    // missing group member means no group.
    parsed = parse_party_buff_catalog(R"({"buffs":{"a":{"skillId":5,"kind":"k","ampByLevel":{"1":1}},
        "b":{"skillId":5,"kind":"k","ampByLevel":{"1":2}}}})");
    ASSERT_TRUE(parsed);
    // The key is "skillId", not the member name, so "a" and "b" fall on the same row.
    EXPECT_EQ(parsed->size(), 1u);
    EXPECT_FALSE(parsed->at(5).exclusive_group);

    // An entry whose level names all drop amplifies nothing.
    parsed = parse_party_buff_catalog(R"({"buffs":{"a":{"skillId":5,"kind":"k","ampByLevel":{"x":1}}}})");
    ASSERT_TRUE(parsed);
    // With no levels there is no nearest one to take, so the lookup must cope with an empty list.
    EXPECT_EQ(amp_at_level(parsed->at(5), 3), 0);

    struct Bad {
        const char* text;
        const char* names;
    };
    // The second text is a piece that the error message must contain, so whoever edits the
    // document can find the bad member. Level names may be dropped silently, but a bad level value
    // such as "5" in quotes fails the parse. Null is allowed for "exclusiveGroup" and refused for
    // "sourceRestriction".
    const Bad bad[] = {
        {R"({"schema":1})", "buffs"},
        {R"({"buffs":{},"buffs":{}})", "buffs"},
        {R"({"buffs":{"a":{"kind":"k","ampByLevel":{}}}})", "skillId"},
        {R"({"buffs":{"a":{"skillId":1,"ampByLevel":{}}}})", "kind"},
        {R"({"buffs":{"a":{"skillId":1,"kind":"k"}}})", "ampByLevel"},
        {R"({"buffs":{"a":{"skillId":2147483648,"kind":"k","ampByLevel":{}}}})", "i32"},
        {R"({"buffs":{"a":{"skillId":1.5,"kind":"k","ampByLevel":{}}}})", "i32"},
        {R"({"buffs":{"a":{"skillId":1,"kind":"k","ampByLevel":{"1":"5"}}}})", "f64"},
        {R"({"buffs":{"a":{"skillId":1,"kind":"k","exclusiveGroup":3,"ampByLevel":{}}}})", "string or null"},
        {R"({"buffs":{"a":{"skillId":1,"kind":"k","sourceRestriction":null,"ampByLevel":{}}}})", "string"},
        {R"({"buffs":{"a":[]}})", "struct CatalogBuffRaw"},
        {R"({"buffs":{}} x)", ""},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        const auto result = parse_party_buff_catalog(b.text);
        // An ASSERT, since reading error() below needs a failed result.
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(b.names), std::string::npos) << result.error();
    }
}

TEST(PartyBuffCatalog, UnreadableDocumentLeavesTheTableEmpty) {
    EXPECT_TRUE(party_buff_catalog_from(R"({"schema":1})").empty());
    EXPECT_TRUE(party_buff_catalog_from("not json").empty());
    // The same function fills the table from the compiled-in document, so the empty tables above
    // are due to their texts.
    EXPECT_EQ(party_buff_catalog_from(*common::embedded_file("data/rdps_party_buffs.json")).size(), 8u);
    EXPECT_TRUE(global_effect_catalog_from("{").empty());
}

TEST(CatalogDocuments, AFullerDocumentInTheReferenceFolderIsReadFirst) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("rdps_catalogs_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string fuller = R"({"effects":{"1":{"targetDebuff":false,"group":"1","byLevel":{}}}})";
    // The unnamed stream is destroyed at the end of this statement, which writes the text out
    // before the next line reads it.
    std::ofstream(folder / kGlobalEffectCatalogFileName) << fuller;
    // The text comes back unchanged; choosing the document and parsing it are separate steps.
    EXPECT_EQ(catalog_document_text(folder, kGlobalEffectCatalogFileName).value_or(""), fuller);
    // Missing there, or no folder: the compiled-in document.
    const auto compiled_in = *common::embedded_file("data/rdps_party_buffs.json");
    EXPECT_EQ(catalog_document_text(folder, kPartyBuffCatalogFileName).value_or(""), compiled_in);
    EXPECT_EQ(catalog_document_text(std::nullopt, kPartyBuffCatalogFileName).value_or(""), compiled_in);
    // A folder entry that is no regular file gives way as well.
    std::filesystem::create_directories(folder / kPartyBuffCatalogFileName);
    // This path now exists but is a directory, so existence alone must not decide the choice.
    EXPECT_EQ(catalog_document_text(folder, kPartyBuffCatalogFileName).value_or(""), compiled_in);
    std::filesystem::remove_all(folder);
}

TEST(GlobalEffectCatalog, ShippedRowsAndLevels) {
    const GlobalEffectCatalog& catalog = load_global_effect_catalog();
    ASSERT_EQ(catalog.size(), 6u);
    const GlobalEffect* fury_like = find_global_effect(100100101);
    ASSERT_NE(fury_like, nullptr);
    EXPECT_FALSE(fury_like->target_debuff);
    ASSERT_NE(amp_of_level(*fury_like, 40), nullptr);
    // Unlike party buffs, global effects do not clamp: level 40 is listed, 41 gives null, and so
    // does an unknown level. Callers have to handle the null.
    EXPECT_EQ(amp_of_level(*fury_like, 41), nullptr);
    EXPECT_EQ(amp_of_level(*fury_like, std::nullopt), nullptr);
    EXPECT_EQ(find_global_effect(100100102), nullptr);

    const GlobalEffect* debuff = find_global_effect(121200501);
    ASSERT_NE(debuff, nullptr);
    EXPECT_TRUE(debuff->target_debuff);
    // The group is stored as text and becomes a number only here. It need not equal the effect's
    // own id: 121200501 belongs to group 121200001.
    EXPECT_EQ(parse_effect_group(debuff->group), 121200001u);

    const GlobalAmp* crit = amp_of_level(*find_global_effect(118000081), 40);
    ASSERT_NE(crit, nullptr);
    EXPECT_NEAR(crit->critical, 16.66666667, 1e-9);
    // This effect raises critical hits alone, which the credit test below uses to tell the two hit
    // kinds apart.
    EXPECT_TRUE(crit->normal_buckets.empty());
}

TEST(GlobalEffectCatalog, ParseRules) {
    // An empty "effects" object is valid; leaving the member out is not, as the first case below
    // shows.
    EXPECT_TRUE(parse_global_effect_catalog(R"({"effects":{}})"));
    struct Bad {
        const char* text;
        const char* names;
    };
    // Names are strict here: "01", "+1" and an id past 32 bits fail the document, where the party
    // buff parser reads "+1" as a level and drops what it cannot read. Level names stop at 255, so
    // "256" fails. The later cases show that all four members of a level entry are not optional by
    // default: a missing "criticalBuckets" is an error.
    const Bad bad[] = {
        {R"({"approximate":true})", "effects"},
        {R"({"effects":{"01":{"targetDebuff":true,"group":"1","byLevel":{}}}})", "01"},
        {R"({"effects":{"+1":{"targetDebuff":true,"group":"1","byLevel":{}}}})", "+1"},
        {R"({"effects":{"4294967296":{"targetDebuff":true,"group":"1","byLevel":{}}}})", "4294967296"},
        {R"({"effects":{"1":{"targetDebuff":true,"group":"1","byLevel":{"256":{}}}}})", "256"},
        {R"({"effects":{"1":{"group":"1","byLevel":{}}}})", "targetDebuff"},
        {R"({"effects":{"1":{"targetDebuff":1,"group":"1","byLevel":{}}}})", "boolean"},
        {R"({"effects":{"1":{"targetDebuff":true,"group":1,"byLevel":{}}}})", "string"},
        {R"({"effects":{"1":[]}})", "struct GlobalEffect"},
        {R"({"effects":{"1":{"targetDebuff":true,"group":"1","byLevel":{"1":3}}}})", "struct GlobalAmp"},
        {R"({"effects":{"1":{"targetDebuff":true,"group":"1","byLevel":{"1":{"normal":1,"critical":1,
            "normalBuckets":{}}}}}})", "criticalBuckets"},
        {R"({"effects":{"1":{"targetDebuff":true,"group":"1","byLevel":{"1":{"normal":"1","critical":1,
            "normalBuckets":{},"criticalBuckets":{}}}}}})", "f64"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        const auto result = parse_global_effect_catalog(b.text);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(b.names), std::string::npos) << result.error();
    }
}

TEST(GlobalEffectCatalog, GroupTextReading) {
    struct Case {
        const char* text;
        std::optional<uint64_t> group;
    };
    // Group texts are read more loosely than effect ids: a plus sign and leading zeros are fine.
    // The largest 64-bit value is accepted and the next one gives no group, so the reading must
    // not wrap round to 0.
    const Case cases[] = {
        {"+5", 5}, {"5", 5}, {"-5", std::nullopt}, {"5a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_effect_group(c.text), c.group) << c.text;
}

TEST(CreditRdpsShare, BucketsPerHitKind) {
    const GlobalEffect& crit_only = *find_global_effect(118000081);
    const GlobalEffect& debuff = *find_global_effect(121200501);
    const GlobalEffect& grouped = *find_global_effect(191300001);

    RdpsCreditMap map;
    // The first argument says whether the hit was critical. On a normal hit this effect has
    // nothing to give, and no empty bucket may be left behind.
    credit_rdps_share(false, map, amp_of_level(crit_only, 1), 7, 1);
    EXPECT_TRUE(map.buckets.empty());
    credit_rdps_share(true, map, amp_of_level(crit_only, 1), 7, 0.5);
    // The last argument scales the percent: 3.66666667 * 0.5 is 1.833333335, booked under key 7.
    EXPECT_NEAR(map.buckets.at("critical").at(7), 3.66666667 * 0.5, 1e-12);
    // Empties the map so that the sums of one block do not run into the next.
    drop_rdps_credit_map(map);
    EXPECT_TRUE(map.buckets.empty());

    credit_rdps_share(true, map, amp_of_level(grouped, 1), 7, 0.5);
    credit_rdps_share(true, map, amp_of_level(grouped, 1), 9, 0.5);
    // Half of 10 goes to each key, and the keys keep separate sums within one bucket.
    EXPECT_DOUBLE_EQ(map.buckets.at("damage").at(7), 5);
    EXPECT_DOUBLE_EQ(map.buckets.at("damage").at(9), 5);
    credit_rdps_share(true, map, amp_of_level(grouped, 1), 9, 1);
    // Credits add up and do not overwrite: 5 from before plus 10 at full weight is 15.
    EXPECT_DOUBLE_EQ(map.buckets.at("damage").at(9), 15);
    drop_rdps_credit_map(map);

    credit_rdps_share(true, map, amp_of_level(debuff, 1), 3, 1);
    // On a critical hit this effect fills two buckets, "damage" with 10 and "critical" with about
    // 3.33; the normal hit below leaves a single bucket.
    EXPECT_DOUBLE_EQ(map.buckets.at("damage").at(3), 10);
    EXPECT_NEAR(map.buckets.at("critical").at(3), 3.33333333, 1e-12);
    drop_rdps_credit_map(map);
    credit_rdps_share(false, map, amp_of_level(debuff, 1), 3, 1);
    EXPECT_EQ(map.buckets.size(), 1u);
    credit_rdps_share(false, map, nullptr, 3, 1);
    // A null level entry, as returned for an unlisted level, leaves the map as it was, so a lookup
    // result can be passed on unchecked.
    EXPECT_EQ(map.buckets.size(), 1u);
    drop_rdps_credit_map(map);

    // Zero, negative, infinite and NaN percents add nothing, not even a bucket.
    GlobalAmp odd;
    // A NaN would spoil every later sum in its bucket, and it compares false with everything, so a
    // test for "zero or less" alone would let it through.
    odd.normal_buckets = {{"a", 0}, {"b", -1}, {"c", std::numeric_limits<double>::infinity()},
                          {"d", std::numeric_limits<double>::quiet_NaN()}};
    credit_rdps_share(false, map, &odd, 1, 1);
    EXPECT_TRUE(map.buckets.empty());
}

}  // namespace
}  // namespace gamedata
