#include "gamedata/field_boss.h"

#include <gtest/gtest.h>

#include <set>

namespace gamedata {
namespace {

TEST(FieldBossCatalogue, BothShippedDocumentsParseWithTheSameRows) {
    const auto& regional = load_field_boss_catalogue();
    const auto& global = load_global_field_boss_catalogue();
    ASSERT_EQ(regional.bosses.size(), 85u);
    ASSERT_EQ(global.bosses.size(), 85u);
    EXPECT_EQ(regional.regions.size(), 6u);
    size_t with_schedule = 0;
    for (size_t i = 0; i < regional.bosses.size(); ++i) {
        EXPECT_EQ(regional.bosses[i].code, global.bosses[i].code);
        EXPECT_EQ(regional.bosses[i].region, global.bosses[i].region);
        EXPECT_EQ(regional.bosses[i].timerCode, global.bosses[i].timerCode);
        ASSERT_TRUE(regional.bosses[i].timerCode);
        with_schedule += regional.bosses[i].spawn ? 1 : 0;
    }
    EXPECT_EQ(with_schedule, 12u);
    EXPECT_EQ(regional.regions.at("abyssLower").zh, "渾沌艾雷修藍塔下層");
}

TEST(FieldBossCatalogue, BossOfMap) {
    struct Case {
        int32_t code, map;
        bool expected;
    };
    const Case cases[] = {
        {2100003, 1010, true},   // Verteron boss in Verteron
        {2100003, 1110, false},  // asked for Altgard
        {2100003, 1012, false},  // a map without a zone
        {2600068, 20, true},
        {2600479, 22, true},
        {2406991, 1111, true},
        {2101601, 1011, true},
        {2400855, 1110, true},
        {1, 1010, false},
    };
    for (const auto& c : cases) {
        for (bool global : {false, true}) {
            EXPECT_EQ(is_field_boss_of_map(c.code, c.map, global), c.expected) << c.code << " " << c.map;
        }
    }
    EXPECT_EQ(zone_key_for_map(1010), "verteron");
    EXPECT_EQ(zone_key_for_map(1012), std::nullopt);
}

TEST(FieldBossCatalogue, DocumentsFailWhole) {
    const char* bad[] = {
        "",
        "[]",
        R"({"bosses":[{"region":"verteron"}]})",                      // no code
        R"({"bosses":[{"code":1.5}]})",
        R"({"bosses":[{"code":2147483648}]})",
        R"({"bosses":[{"code":1,"spawn":{"days":[256]}}]})",
        R"({"bosses":[{"code":1,"code":2}]})",
        R"({"regions":{"x":{"en":1}}})",
        R"({"bosses":[]} x)",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_field_boss_catalogue(text)) << text;

    auto ok = parse_field_boss_catalogue(
        R"({"comment":"x","bosses":[{"code":7,"timerCode":null,"spawn":null,"mapId":3}],"regions":{}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->bosses[0].code, 7);
    EXPECT_FALSE(ok->bosses[0].timerCode);
    EXPECT_EQ(ok->bosses[0].region, "");
}

}  // namespace
}  // namespace gamedata
