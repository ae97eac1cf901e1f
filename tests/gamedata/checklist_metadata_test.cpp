/*
 * Pins the loaded checklist document by its section sizes and selected values, then checks
 * look-ups and failed parses. Both failure paths share one convention: a null JSON value instead
 * of an exception, so callers test is_null(). The parser can also report the reason through an
 * optional string pointer.
 */
#include "gamedata/checklist_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace gamedata {
namespace {

TEST(ChecklistMetadata, SectionsAndRows) {
    const nlohmann::json& metadata = load_checklist_metadata();
    // Stops the test here on a failed load, because at() on a null value throws.
    ASSERT_TRUE(metadata.is_object());
    EXPECT_EQ(metadata.at("source"), "Global client tables: ContentsTicket/BattlePassGroup/Attendance");
    const std::pair<const char*, size_t> sections[] = {
        {"tickets", 14}, {"passes", 40},  {"attendance", 46}, {"commands", 10},
        {"commandNpcs", 6}, {"bmGoods", 9}, {"morphRecipes", 8},
    };
    for (const auto& [name, rows] : sections) EXPECT_EQ(metadata.at(name).size(), rows) << name;
    // The pages' catalogue repeats two sections.
    EXPECT_EQ(metadata.at("catalog").size(), 2u);
    EXPECT_EQ(metadata.at("catalog").at("bmGoods"), metadata.at("bmGoods"));
    EXPECT_EQ(metadata.at("catalog").at("morphRecipes"), metadata.at("morphRecipes"));
}

TEST(ChecklistMetadata, LookUps) {
    // A miss gives null whether the section, the row or the field is absent, so a caller can't
    // tell from the result which one it was.
    EXPECT_TRUE(checklist_metadata_field("tickets", 2, "cap").is_null());
    EXPECT_TRUE(checklist_metadata_field("passes", 99999, "cap").is_null());
    EXPECT_TRUE(checklist_metadata_field("nothing", 1, "cap").is_null());
    EXPECT_TRUE(checklist_metadata_field("tickets", 1, "nothing").is_null());
    EXPECT_EQ(checklist_metadata_field("morphRecipes", 31070001, "key"), "morph_server_used");
    EXPECT_EQ(checklist_metadata_field("morphRecipes", 32070001, "key"), "morph_server_used");
    EXPECT_EQ(checklist_metadata_field("tickets", 60000001, "refillSeconds"), 10800);
    EXPECT_EQ(checklist_metadata_field("tickets", 60000001, "refillAmount"), 15);
    EXPECT_EQ(checklist_metadata_field("attendance", 520330100, "cap"), 14);
    EXPECT_EQ(checklist_metadata_field("bmGoods", 1226, "cycle"), "monthly");
    EXPECT_TRUE(checklist_metadata_field("bmGoods", 100100, "endAtMs").is_null());
    // JSON arrays compare element by element, so the order of the goods counts too.
    EXPECT_EQ(checklist_metadata_field("commandNpcs", 2941024, "goods"),
              nlohmann::json::parse("[134019901,134019902,134019903,134019904]"));
}

TEST(ChecklistMetadata, ADocumentThatDoesNotParseReadsAsNull) {
    std::string error;
    EXPECT_TRUE(parse_checklist_metadata("{\"tickets\":", &error).is_null());
    EXPECT_FALSE(error.empty());
    // Cleared so that the next check proves the second call wrote its own message.
    error.clear();
    // Valid JSON, but refused because the root is an array and not an object.
    EXPECT_TRUE(parse_checklist_metadata("[1]", &error).is_null());
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(parse_checklist_metadata("{\"a\":{}}").is_object());
}

}  // namespace
}  // namespace gamedata
