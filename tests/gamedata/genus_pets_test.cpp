/*
 * Checks the wing, pet, genus group and genus stat catalogues, first through the shipped rows and
 * then through small JSON texts given to the readers. Two kinds of bad input are kept apart: a
 * member name that is no usable number loses its own row, while a value of the wrong kind makes
 * the reader fail for the whole document. The last test covers the wrappers around the readers,
 * which turn such a failure into an empty table and one warning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamedata/genus_pets.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

TEST(GenusPetCatalogues, ShippedRows) {
    const WingInfo* brawler = wing_info(30'100'300);
    // Stops here if the row is gone, because the lines below dereference the pointer.
    ASSERT_NE(brawler, nullptr);
    EXPECT_EQ(brawler->name_en, "Brawler Wings");
    EXPECT_EQ(brawler->grade, "Unique");
    std::vector<std::string> tokens;
    for (const auto& [token, value] : brawler->equip_stats) tokens.push_back(token);
    // Comparing vectors pins the iteration order as well as the content: the tokens come out
    // sorted by name.
    EXPECT_EQ(tokens, (std::vector<std::string>{"AbnormalAccuracy", "AbnormalResistance", "Defense", "HPMax"}));
    EXPECT_EQ(wing_owned_effects(*brawler, 0),
              (StatRow{{"DecreaseDamage", 100}, {"FPMax", 20'000}, {"ShockPropertyAccuracy", 250}}));
    // Each level has a complete row of its own. FPMax is 20,000 at level 0 and 30,000 at level 10,
    // where AmplifyWeaponDamage also appears.
    EXPECT_EQ(wing_owned_effects(*brawler, 10), (StatRow{{"AmplifyWeaponDamage", 200},
                                                         {"DecreaseDamage", 100},
                                                         {"FPMax", 30'000},
                                                         {"ShockPropertyAccuracy", 250}}));
    // A level past the last listed one gives an empty row; it does not fall back to level 10.
    EXPECT_TRUE(wing_owned_effects(*brawler, 11).empty());

    const WingInfo* lesser = wing_info(30'200'600);
    ASSERT_NE(lesser, nullptr);
    EXPECT_EQ(lesser->grade, "Common");
    EXPECT_EQ(wing_owned_effects(*lesser, 7), (StatRow{{"FPMax", 200'000}, {"HPMax", 50}}));
    const WingInfo* special = wing_info(30'100'700);
    ASSERT_NE(special, nullptr);
    // A wing without an English name or stats is still a catalogue row, so callers must be ready
    // for an empty name and empty effects.
    EXPECT_EQ(special->name_en, "");
    EXPECT_TRUE(special->equip_stats.empty());
    EXPECT_TRUE(wing_owned_effects(*special, 0).empty());
    EXPECT_TRUE(wing_owned_effects(*special, 5).empty());
    EXPECT_TRUE(is_catalogued_wing(30'100'300));
    EXPECT_FALSE(is_catalogued_wing(30'100'301));

    EXPECT_EQ(pet_group_of(1001), "Special_01");
    EXPECT_EQ(pet_group_of(1002), "Intellect_01");
    EXPECT_EQ(pet_group_of(1004), "Feral_01");
    EXPECT_EQ(pet_group_of(9999), "Special_01");
    // 1019 has no group at all, which differs from the catch-all look of 9999, an id that is
    // listed with a group.
    EXPECT_FALSE(pet_group_of(1019));

    // The genus group table ships whole: five groups of five levels.
    EXPECT_EQ(genus_group_table().size(), 5u);
    for (const auto& [group, levels] : genus_group_table()) EXPECT_EQ(levels.size(), 5u) << group;
    const StatRow* feral = genus_group_level_stats("Feral_01", 3);
    ASSERT_NE(feral, nullptr);
    EXPECT_EQ(*feral, (StatRow{{"Accuracy", 2}, {"DEX", 1}, {"GroundVehicleSpeed", 3}}));
    // Levels run from 1 to 5. Both neighbours, 0 and 6, give null and are not moved to the nearest
    // level.
    EXPECT_EQ(genus_group_level_stats("Feral_01", 0), nullptr);
    EXPECT_EQ(genus_group_level_stats("Feral_01", 6), nullptr);
    // Group names are matched with their exact case.
    EXPECT_EQ(genus_group_level_stats("feral_01", 3), nullptr);
    EXPECT_EQ(*genus_group_level_stats("Special_01", 5), *genus_group_level_stats("Special_01", 1));

    const GenusStatInfo* agi = genus_stat_info(1);
    ASSERT_NE(agi, nullptr);
    EXPECT_EQ(agi->token, "AGI");
    EXPECT_EQ(genus_stat_display_name(*agi), "Precision");
    // The display name is the English text where there is one, not the token.
    EXPECT_EQ(genus_stat_display_name(*genus_stat_info(550)), "Restrain duration reduction");
    EXPECT_EQ(genus_stat_info(168), nullptr);
}

// Member names become numbers: an optional "+", digits with leading zeros,
// within the id's width; any other name drops its row only.
TEST(GenusPetCatalogues, MemberNames) {
    // The three columns are the results expected for the same name under a 32-bit, a 16-bit and an
    // 8-bit ceiling.
    struct Case {
        const char* name;
        std::optional<uint64_t> u32, u16, u8;
    } cases[] = {
        {"7", 7, 7, 7},
        {"+7", 7, 7, 7},
        {"007", 7, 7, 7},
        {"0", 0, 0, 0},
        {"255", 255, 255, 255},
        {"256", 256, 256, std::nullopt},
        {"65536", 65'536, std::nullopt, std::nullopt},
        {"4294967295", 4'294'967'295u, std::nullopt, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"++7", std::nullopt, std::nullopt, std::nullopt},
        {"7a", std::nullopt, std::nullopt, std::nullopt},
        {" 7", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The ceiling itself is still allowed: 255 passes for 8 bits and 256 does not, yet 256
        // passes for 16 bits. The 23-digit name must give no value, not a wrapped one.
        EXPECT_EQ(catalogue_number(c.name, 4'294'967'295u), c.u32) << c.name;
        EXPECT_EQ(catalogue_number(c.name, 65'535), c.u16) << c.name;
        EXPECT_EQ(catalogue_number(c.name, 255), c.u8) << c.name;
    }

    auto wings = read_wing_catalogue(
        R"({"+30100300":{"grade":"Rare"},"-5":{},"":{},"x1":{},"4294967296":{},"0007":{"name_en":"Seven"}})");
    ASSERT_TRUE(wings) << wings.error();
    // Of six members two remain. "-5", the empty name, "x1" and 4294967296, one above the 32-bit
    // maximum, lose their rows without failing the read, while "+30100300" and "0007" become
    // 30100300 and 7.
    EXPECT_EQ(wings->size(), 2u);
    EXPECT_EQ(wings->at(30'100'300).grade, "Rare");
    EXPECT_EQ(wings->at(7).name_en, "Seven");

    auto groups = read_genus_group_table(R"({"G":{"+3":{"A":3},"256":{"A":1},"-1":{"A":1},"x":{"A":1},"5":{"A":5}}})");
    ASSERT_TRUE(groups) << groups.error();
    // Levels are held to 8 bits, so "256" goes along with "-1" and "x", leaving levels 3 and 5.
    EXPECT_EQ(groups->at("G").size(), 2u);
    EXPECT_EQ(groups->at("G").at(3), (StatRow{{"A", 3}}));

    auto stats = read_genus_stat_table(R"({"0":{"token":"Z"},"65536":{"token":"B"},"-5":{"token":"C"},)"
                                       R"("9":{"token":"N","en":null},"10":{"token":"E","en":""},)"
                                       R"("11":{"token":"K","ko":"k","zh":{"deep":[1]}}})");
    ASSERT_TRUE(stats) << stats.error();
    // Stat ids are held to 16 bits: 65536 and -5 are dropped, and 0, 9, 10 and 11 stay. The nested
    // "zh" value is skipped whatever its shape.
    EXPECT_EQ(stats->size(), 4u);
    EXPECT_EQ(stats->at(0).token, "Z");
    // The token stands in when "en" is null or absent, but an empty "en" is taken as it is. That
    // is why row 10 shows nothing rather than "E".
    EXPECT_EQ(genus_stat_display_name(stats->at(9)), "N");
    EXPECT_EQ(genus_stat_display_name(stats->at(10)), "");
    EXPECT_EQ(genus_stat_display_name(stats->at(11)), "K");
}

TEST(GenusPetCatalogues, RowsAndLevelLookups) {
    // Absent read keys take their empty values; unread keys of any type are
    // skipped; a member given twice keeps its later row.
    auto wings = read_wing_catalogue(R"({"1":{"show":true,"extra":{"a":[1,{"b":null}]}},)"
                                     R"("2":{"grade":"Unique","owned_by_level":{"05":{"A":5},"5":{"A":6}}},)"
                                     R"("2":{"grade":"Legend","owned_by_level":{"0":{"A":1},"10":{"A":10},"05":{"A":5}}}})");
    ASSERT_TRUE(wings) << wings.error();
    // Both members of row 1 are unread, so the row must equal a default one.
    EXPECT_EQ(wings->at(1), WingInfo{});
    const WingInfo& two = wings->at(2);
    EXPECT_EQ(two.grade, "Legend");
    // The later row replaces the earlier one whole and is not merged with it. Had the first row's
    // level "5" survived, the level 5 lookup below would return A 6 instead of nothing.
    EXPECT_EQ(wing_owned_effects(two, 0), (StatRow{{"A", 1}}));
    EXPECT_EQ(wing_owned_effects(two, 10), (StatRow{{"A", 10}}));
    EXPECT_TRUE(wing_owned_effects(two, 11).empty());
    EXPECT_TRUE(wing_owned_effects(two, 5).empty());  // "05" is never matched

    auto pets = read_pet_catalogue(R"({"1001":{"group":"G","name":7,"type":[null]},"1001":{"group":"H"}})");
    ASSERT_TRUE(pets) << pets.error();
    // The later row wins here too, and "name" and "type" may hold any kind of value because they
    // are not read.
    EXPECT_EQ(pets->at(1001), "H");
}

// A document that does not read leaves its whole table empty and says so
// once, naming the document.
TEST(GenusPetCatalogues, MalformedDocumentsLeaveTheirTableEmpty) {
    // A key given twice inside a row is an error, although a whole row given twice is accepted.
    // Stats must be written as integers, so 1.5, "5" and even 1e2 fail, as does
    // 9223372036854775808, one above the signed 64-bit maximum. Text after the closing brace fails
    // as well.
    const char* wings[] = {
        R"({"1":{"grade":"A","grade":"B"}})",
        R"({"1":{"equip_stats":{"HP":1.5}}})",
        R"({"1":{"equip_stats":{"HP":"5"}}})",
        R"({"1":{"equip_stats":{"HP":1e2}}})",
        R"({"1":{"equip_stats":{"HP":9223372036854775808}}})",
        R"({"1":{"owned_by_level":{"0":5}}})",
        R"({"1":{"name_en":3}})",
        R"({"1":[]})",
        R"({"1":{}} x)",
        R"([])",
        R"({"1":{})",
    };
    for (const char* text : wings) EXPECT_FALSE(read_wing_catalogue(text)) << text;
    // The lowest signed 64-bit value still fits, and a trailing blank is no error.
    EXPECT_TRUE(read_wing_catalogue(R"({"1":{"equip_stats":{"HP":-9223372036854775808}}} )"));

    // A pet row must have exactly one "group", and it must be a string.
    const char* pets[] = {R"({"1":{"name":"x"}})", R"({"1":{"group":"A","group":"B"}})", R"({"1":{"group":5}})"};
    for (const char* text : pets) EXPECT_FALSE(read_pet_catalogue(text)) << text;
    const char* groups[] = {R"({"G":{"1":{"A":1.5}}})", R"({"G":{"1":{"A":"1"}}})", R"({"G":[]})"};
    for (const char* text : groups) EXPECT_FALSE(read_genus_group_table(text)) << text;
    // "token" is required, while "en" may be absent or null but not a number.
    const char* stats[] = {R"({"1":{"en":"x"}})", R"({"1":{"token":"A","token":"B"}})",
                           R"({"1":{"token":"A","en":"x","en":"y"}})", R"({"1":{"token":"A","en":5}})"};
    for (const char* text : stats) EXPECT_FALSE(read_genus_stat_table(text)) << text;

    // Created after the direct reader calls, so the counts below cover just the wrapper calls that
    // follow.
    logging::LogCapture log(logging::Level::Warn);
    EXPECT_TRUE(wing_catalogue_from(wings[0], "wings.json").empty());
    EXPECT_TRUE(pet_catalogue_from(pets[0], "pets.json").empty());
    EXPECT_TRUE(genus_group_table_from(groups[0], "groups.json").empty());
    EXPECT_TRUE(genus_stat_table_from(stats[0], "stats.json").empty());
    for (const char* name : {"wings.json", "pets.json", "groups.json", "stats.json"}) {
        EXPECT_EQ(log.matching(std::string(name) + " cannot be read").size(), 1u) << name;
    }
    // Together with one match per document, a total of four shows that nothing else was logged.
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(wing_catalogue_from(R"({"1":{}})", "fine.json").size(), 1u);
    // The count stays at four, so a document that reads well adds no line at this level.
    EXPECT_EQ(log.lines().size(), 4u);
}

}  // namespace
}  // namespace gamedata
