#include "gamedata/assist_catalogues.h"

#include <gtest/gtest.h>

#include "common/embedded.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

// The compiled-in documents parse, so a defective one fails the build's
// tests rather than emptying a table at run time.
TEST(AssistCatalogues, ShippedDocumentsParseWithTheirTellingRows) {
    const auto groups_text = common::embedded_file("data/cooldown_groups.json");
    const auto effects_text = common::embedded_file("data/combat_effects.json");
    const auto charges_text = common::embedded_file("data/skill_charges.json");
    ASSERT_TRUE(groups_text && effects_text && charges_text);
    const auto groups = parse_cooldown_groups(*groups_text);
    const auto effects = parse_effect_catalogue(*effects_text);
    const auto charges = parse_skill_charges(*charges_text);
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_TRUE(effects) << effects.error();
    ASSERT_TRUE(charges) << charges.error();

    EXPECT_EQ(groups->at(10'000'001), 10'000'000u);
    EXPECT_EQ(groups->at(19'770'002), 19'770'001u);
    EXPECT_EQ(effects->types.at(17), "D");
    EXPECT_EQ(effects->ids.at(197'700'001), "P");
    EXPECT_EQ(charges->at(19'350'050), 2u);

    // The loaded tables are the shipped ones.
    EXPECT_EQ(load_cooldown_groups().size(), groups->size());
    EXPECT_EQ(load_effect_catalogue().ids.size(), effects->ids.size());
    EXPECT_EQ(load_skill_charges().size(), charges->size());
}

TEST(AssistCatalogues, Lookups) {
    // No chaining: a group id that is itself a key is not followed.
    EXPECT_EQ(cooldown_group_of(10'000'001), 10'000'000u);
    EXPECT_EQ(cooldown_group_of(99), 99u);
    EXPECT_EQ(cooldown_group_of(16'153'100), 16'154'100u);
    EXPECT_EQ(cooldown_group_of(16'154'100), 16'153'100u);
    EXPECT_EQ(cooldown_group_in({}, 10'000'001), 10'000'001u);

    EXPECT_EQ(effect_type_of_skill(17), "D");
    EXPECT_EQ(effect_type_of_skill(19'800'000), "P");
    EXPECT_EQ(effect_type_of_abnormal(101), "B");
    EXPECT_EQ(effect_type_of_abnormal(102), std::nullopt);
    EXPECT_EQ(effect_type_of_skill(18), std::nullopt);

    const struct {
        uint32_t skill;
        ChargeCapacity capacity;
    } cases[] = {
        {9007, {true, 3}},
        {5005, {true, 1}},           // listed: its own count, not its family's
        {13'051'450, {true, 2}},     // unlisted, family 1305
        {4, {true, 3}},              // unlisted below 10,000: family 0
        {21'000'000, {false, 0}},    // no entry of family 2100
    };
    for (const auto& c : cases) EXPECT_EQ(skill_charge_capacity(c.skill), c.capacity) << c.skill;
    EXPECT_EQ(skill_charge_capacity_in({}, 9007), (ChargeCapacity{false, 0}));
}

TEST(AssistCatalogues, ChargeDocuments) {
    // A key that is not a skill code is skipped; "+" is accepted.
    auto table = parse_skill_charges(R"({"_comment":"x","skills":{"abc":{"count":2},"+7":{"count":1,"type":"Stack"},)"
                                     R"("9007":{"count":3,"timesMs":[5000]}}})");
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(*table, (SkillChargeTable{{7, 1}, {9007, 3}}));
    // Without "skills" the table is empty.
    table = parse_skill_charges(R"({"source":"x"})");
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());

    const char* bad[] = {
        R"({"skills":{"1":{"count":300}}})",
        R"({"skills":{"1":{"count":-1}}})",
        R"({"skills":{"1":{"type":"Time"}}})",
        R"({"skills":{"1":{"count":1.5}}})",
        R"({"skills":[]})",
        R"([1])",
        R"({"skills":{"1":{"count":1},"1":{"count":2}}})",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_skill_charges(text)) << text;

    // A defective document disables charges with one warning.
    logging::LogCapture capture(logging::Level::Warn);
    EXPECT_TRUE(skill_charges_from(R"({"skills":{"5001":{"count":3},"1":{"count":300}}})").empty());
    const auto lines = capture.matching("[ASSIST] skill_charges.json unreadable (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(") \xE2\x80\x94 charges disabled"), std::string::npos) << lines[0];
}

TEST(AssistCatalogues, GroupAndEffectDocuments) {
    auto groups = parse_cooldown_groups(R"({"_comment":"c","source":"s","sourceSha256":"h","skills":{"5":7,"6":7}})");
    ASSERT_TRUE(groups) << groups.error();
    EXPECT_EQ(*groups, (CooldownGroupTable{{5, 7}, {6, 7}}));
    const char* bad_groups[] = {
        R"({"skills":{"abc":1}})",
        R"({"skills":{"1":4294967296}})",
        R"({"skills":{"1":"2"}})",
        R"({})",
    };
    for (const char* text : bad_groups) EXPECT_FALSE(parse_cooldown_groups(text)) << text;

    auto effects = parse_effect_catalogue(R"({"types":{"13":"B","14":"X"},"ids":{"100":"D"},"classes":{}})");
    ASSERT_TRUE(effects) << effects.error();
    EXPECT_EQ(effects->types.at(14), "X");  // kept, matches no type
    EXPECT_EQ(effects->ids.at(100), "D");
    const char* bad_effects[] = {
        R"({"types":{}})",
        R"({"ids":{}})",
        R"({"types":{"x":"B"},"ids":{}})",
        R"({"types":{"1":1},"ids":{}})",
    };
    for (const char* text : bad_effects) EXPECT_FALSE(parse_effect_catalogue(text)) << text;

    // A defective document leaves its table empty and says why; the program
    // goes on.
    logging::LogCapture capture(logging::Level::Warn);
    EXPECT_TRUE(cooldown_groups_from("{").empty());
    EXPECT_TRUE(effect_catalogue_from(R"({"types":{}})").ids.empty());
    EXPECT_EQ(capture.matching("generated cooldown group catalogue").size(), 1u);
    EXPECT_EQ(capture.matching("generated combat effects catalogue").size(), 1u);
}

}  // namespace
}  // namespace gamedata
