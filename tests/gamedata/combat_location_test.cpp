/*
 * Checks the map-to-kind catalogue from three sides: its totals, look-ups of single maps, and the
 * rules of its parser. An unlisted map has no kind at all, which callers must keep apart from Pve.
 * The parser is strict: one bad key or kind fails the whole document.
 */
#include "gamedata/combat_location.h"

#include <map>

#include <gtest/gtest.h>

namespace gamedata {
namespace {

TEST(CombatLocation, CatalogueSizes) {
    const LocationCatalogue& catalogue = combat_location_catalogue();
    EXPECT_EQ(catalogue.size(), 740u);
    std::map<LocationKind, int> counts;
    for (const auto& [id, kind] : catalogue) ++counts[kind];
    // The four counts add up to the 740 entries (713 + 15 + 7 + 5), so no entry holds another
    // kind.
    EXPECT_EQ(counts[LocationKind::Pve], 713);
    EXPECT_EQ(counts[LocationKind::Mixed], 15);
    EXPECT_EQ(counts[LocationKind::World], 7);
    EXPECT_EQ(counts[LocationKind::Arena], 5);
}

TEST(CombatLocation, KindOfListedAndUnlistedMaps) {
    struct Case {
        uint32_t map;
        std::optional<LocationKind> kind;
    };
    // Neighbours of listed ids are included on purpose: 20 and 64 have a kind, 21 and 65 have
    // none, so ids are matched one by one and not by range.
    const Case cases[] = {
        {1, LocationKind::World},        {1111, LocationKind::World},     {60, LocationKind::Arena},
        {64, LocationKind::Arena},       {20, LocationKind::Mixed},       {503004, LocationKind::Mixed},
        {504006, LocationKind::Mixed},   {310045, LocationKind::Pve},     {50, LocationKind::Pve},
        {910067, LocationKind::Pve},     {142111, LocationKind::Pve},     {903, std::nullopt},
        {999999, std::nullopt},          {21, std::nullopt},              {0, std::nullopt},
        {65, std::nullopt},              {500014, std::nullopt},          {UINT32_MAX, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(combat_location_kind(c.map), c.kind) << c.map;
}

TEST(CombatLocation, DocumentRules) {
    // An entry may be an object with "kind" or an array holding just the kind. Unknown keys are
    // ignored, and "09" is read as decimal 9.
    const auto parsed = parse_combat_locations(R"({
        "source": "x", "other": 1,
        "maps": {
            "7": {"name": "A", "kind": "world", "baseMapId": 7},
            "8": ["arena"],
            "09": {"kind": "mixed"}
        }})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->size(), 3u);
    EXPECT_EQ(parsed->at(7), LocationKind::World);
    EXPECT_EQ(parsed->at(8), LocationKind::Arena);
    EXPECT_EQ(parsed->at(9), LocationKind::Mixed);

    // Keys must be plain digits within uint32_t, and kinds match in exact case. "9" and "09" clash
    // because duplicates are judged by the number, not the text.
    const char* broken[] = {
        R"({"source": "x"})",
        R"({"maps": []})",
        R"({"maps": {"x1": {"kind": "pve"}}})",
        R"({"maps": {"-1": {"kind": "pve"}}})",
        R"({"maps": {"4294967296": {"kind": "pve"}}})",
        R"({"maps": {"": {"kind": "pve"}}})",
        R"({"maps": {" 1": {"kind": "pve"}}})",
        R"({"maps": {"1": {"kind": "dungeon"}}})",
        R"({"maps": {"1": {"kind": "PVE"}}})",
        R"({"maps": {"1": {"name": "A"}}})",
        R"({"maps": {"1": ["pve", "world"]}})",
        R"({"maps": {"1": "pve"}})",
        R"({"maps": {"1": {"kind": 0}}})",
        R"({"maps": {"9": {"kind": "pve"}, "09": {"kind": "pve"}}})",
        R"({"maps": {"9": {"kind": "pve"}, "9": {"kind": "pve"}}})",
    };
    for (const char* text : broken) EXPECT_FALSE(parse_combat_locations(text)) << text;
    // The largest uint32_t is still a valid key; one more is among the broken cases.
    EXPECT_TRUE(parse_combat_locations(R"({"maps": {"4294967295": {"kind": "pve"}}})"));
}

}  // namespace
}  // namespace gamedata
