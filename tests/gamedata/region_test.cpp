/*
 * Checks how region codes, server ids and UTC offsets are worked out from the region table. Free
 * text is first reduced to a canonical code; that code, or a bound server id, then decides whether
 * the global service applies and which offset holds. The offset tests pass in the instant to be
 * judged, so their results don't depend on the machine's clock or time zone. The last test feeds
 * malformed tables to the parser behind the compiled-in one.
 */
#include "common/text.h"
#include "gamedata/region.h"

#include <chrono>

#include <gtest/gtest.h>

#include "time_support.h"

namespace gamedata {
namespace {

TEST(Region, TableHoldsTheSevenRegions) {
    const RegionTable& table = region_table();
    // Stops the test on a wrong size, because the loop below indexes all seven rows. The order of
    // the rows is checked as well as their content.
    ASSERT_EQ(table.size(), 7u);
    const char* codes[] = {"TW", "KR", "NAW", "NAE", "EU", "AS", "LA"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(table[i].code, codes[i]);
    EXPECT_EQ(region_by_code("LA")->name, "South America");
    // Offsets are minutes east of UTC, so -420 is seven hours behind it.
    EXPECT_EQ(region_by_code("NAW")->utc_offset_minutes, -420);
}

TEST(Region, CanonicalCode) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> code;
    };
    // Outer white space is removed, ASCII letters are upper-cased and the result must equal a
    // known code in full. So " naw " gives "NAW", while "NA", "EUR" and "E U" give nothing.
    const Case cases[] = {
        {" naw ", "NAW"},
        {"Eu", "EU"},
        {"\t\xE3\x80\x80kr\xC2\xA0\n", "KR"},  // ideographic space, no-break space
        {"as", "AS"},
        {"NA", std::nullopt},
        {"EUR", std::nullopt},
        {"E U", std::nullopt},
        {"", std::nullopt},
        {"\xC3\xA9u", std::nullopt},  // only a-z are upper-cased
        {"EU\xFF", std::nullopt},     // broken UTF-8 is not trimmed away
    };
    for (const Case& c : cases) EXPECT_EQ(canonical_region_code(c.text), c.code) << c.text;
}

TEST(Region, TrimKeepsInnerTextAndStopsAtBrokenBytes) {
    // U+2028, the line separator, counts as white space at the end, while the space between the
    // letters is kept.
    EXPECT_EQ(common::trim_unicode_space("  a b \u2028"), "a b");
    // A lone continuation byte is not valid UTF-8. Trimming removes the plain spaces around it but
    // keeps the byte, so broken text can't shrink into a valid code.
    EXPECT_EQ(common::trim_unicode_space(" \x80 "), "\x80");
    EXPECT_EQ(common::trim_unicode_space("\u3000\u3000"), "");
}

TEST(Region, GlobalRegionsAndService) {
    EXPECT_FALSE(is_global_region("tw"));
    EXPECT_FALSE(is_global_region("KR"));
    EXPECT_TRUE(is_global_region("la"));
    EXPECT_TRUE(is_global_region(" naE"));
    EXPECT_FALSE(is_global_region("mars"));
    EXPECT_FALSE(is_global_region(std::nullopt));

    // A bound server id decides over the region setting.
    EXPECT_TRUE(is_global_service(1305, "TW"));
    // The server id is enough by itself; a missing region doesn't matter once an id is bound.
    EXPECT_TRUE(is_global_service(1305, std::nullopt));
    // 1005 is not a global id, and the "EU" setting can't turn it into one.
    EXPECT_FALSE(is_global_service(1005, "EU"));
    EXPECT_FALSE(is_global_service(std::nullopt, "TW"));
    EXPECT_TRUE(is_global_service(std::nullopt, "eu"));
    EXPECT_FALSE(is_global_service(std::nullopt, std::nullopt));
}

TEST(Region, GlobalServerIds) {
    struct Case {
        uint16_t id;
        std::optional<std::string_view> region;
    };
    // In these rows the thousands digit is 1 or 2, the hundreds digit picks the region and the
    // last two digits run from 01 to 50. So 2150 is "NAE", while 1151 and 1100 fall just outside,
    // and 1600 and 3101 have no region.
    const Case cases[] = {
        {1101, "NAE"}, {2150, "NAE"}, {1207, "NAW"}, {2301, "EU"}, {1450, "LA"}, {2550, "AS"},
        {1151, std::nullopt}, {1100, std::nullopt}, {1600, std::nullopt}, {1001, std::nullopt},
        {1050, std::nullopt}, {2601, std::nullopt}, {3101, std::nullopt}, {0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_global_server_id(c.id), c.region.has_value()) << c.id;
        EXPECT_EQ(global_region_of_server(c.id), c.region) << c.id;
    }
}

// The two instants lie half a year apart, so a seasonal shift applied by mistake would show up in
// one of them.
TEST(Region, FixedOffsetsHoldAllYear) {
    const int64_t winter = utc_ms(2025, 1, 15, 12, 0, 0);
    const int64_t summer = utc_ms(2025, 7, 15, 12, 0, 0);
    struct Case {
        std::string_view region;
        int32_t offset;
    };
    const Case cases[] = {{"NAE", -240}, {"naw", -420}, {"TW", 480}, {"KR", 540}, {"AS", 540}, {"LA", -180}};
    for (const Case& c : cases) {
        EXPECT_EQ(server_utc_offset_minutes(c.region, std::nullopt, winter), c.offset) << c.region;
        EXPECT_EQ(server_utc_offset_minutes(c.region, std::nullopt, summer), c.offset) << c.region;
    }
}

// The European switches, in a common year (2025: 30 March, 26 October) and a
// leap year whose March switch falls on the 31st itself (2024: 31 March, 27
// October). An absent or unknown region follows the same rule as "EU".
TEST(Region, EuropeanSummerTimeSwitchesAtOneUtc) {
    struct Case {
        int64_t at;
        int32_t offset;
    };
    // Each switch is tested one second before and exactly at 01:00 UTC: on 30 March 2025, 00:59:59
    // still gives 60 and 01:00:00 gives 120. The row for 31 October 2024 lies after that month's
    // last Sunday, so winter time must already be back.
    const Case cases[] = {
        {utc_ms(2025, 1, 1, 0, 0, 0), 60},
        {utc_ms(2025, 3, 29, 12, 0, 0), 60},
        {utc_ms(2025, 3, 30, 0, 59, 59), 60},
        {utc_ms(2025, 3, 30, 1, 0, 0), 120},
        {utc_ms(2025, 10, 26, 0, 59, 59), 120},
        {utc_ms(2025, 10, 26, 1, 0, 0), 60},
        {utc_ms(2025, 12, 31, 23, 59, 59), 60},
        {utc_ms(2024, 2, 29, 12, 0, 0), 60},
        {utc_ms(2024, 3, 24, 1, 0, 0), 60},  // a Sunday, but not the last one
        {utc_ms(2024, 3, 31, 0, 59, 59), 60},
        {utc_ms(2024, 3, 31, 1, 0, 0), 120},
        {utc_ms(2024, 10, 27, 0, 59, 59), 120},
        {utc_ms(2024, 10, 27, 1, 0, 0), 60},
        {utc_ms(2024, 10, 31, 12, 0, 0), 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_utc_offset_minutes("EU", std::nullopt, c.at), c.offset) << c.at;
        EXPECT_EQ(server_utc_offset_minutes(std::nullopt, std::nullopt, c.at), c.offset) << c.at;
        EXPECT_EQ(server_utc_offset_minutes("Atlantis", std::nullopt, c.at), c.offset) << c.at;
    }
    // Each ends in the last millisecond before the switch.
    EXPECT_EQ(server_utc_offset_minutes("EU", std::nullopt, utc_ms(2025, 3, 30, 1, 0, 0) - 1), 60);
    EXPECT_EQ(server_utc_offset_minutes("EU", std::nullopt, utc_ms(2025, 10, 26, 1, 0, 0) - 1), 120);
}

// The instant is in July on purpose. The regional value is then 120, so a refused " 60" can be
// told from an accepted 60; in winter both would give 60.
TEST(Region, OffsetOverride) {
    const int64_t summer = utc_ms(2025, 7, 1, 0, 0, 0);
    struct Case {
        std::string_view value;
        int32_t offset;  // 120 = the regional "EU" value, i.e. ignored
    };
    // Accepted text is a decimal number with at most one sign, from -840 to 840 inclusive (14
    // hours either way). Leading zeros don't make it octal. Spaces, trailing letters, fractions
    // and numbers too large for 32 bits make the whole override count as absent.
    const Case cases[] = {
        {"+330", 330}, {"330", 330}, {"-840", -840}, {"840", 840}, {"0", 0}, {"-0", 0}, {"007", 7},
        {"841", 120}, {"-841", 120}, {"", 120}, {"-", 120}, {"+", 120}, {"12a", 120}, {" 60", 120},
        {"60 ", 120}, {"+-5", 120}, {"2147483648", 120}, {"-2147483649", 120},
        {"99999999999999999999999", 120}, {"1.5", 120},
    };
    for (const Case& c : cases) EXPECT_EQ(server_utc_offset_minutes("EU", c.value, summer), c.offset) << c.value;
    EXPECT_EQ(server_utc_offset_minutes("KR", "-60", summer), -60);
    // 900 is past the limit, so the region's own 540 stands.
    EXPECT_EQ(server_utc_offset_minutes("KR", "900", summer), 540);
}

TEST(Region, DocumentErrors) {
    // An empty list is a valid table; a missing "regions" key is not.
    EXPECT_TRUE(parse_region_table(R"({"regions": []})"));
    // Among the refused tables are one without an offset, one with a lower-case code, one with
    // server block 6, and two in which rows share a code or a server block. Shared values would
    // make a lookup by code or by server id ambiguous.
    const char* broken[] = {
        R"([])",
        R"({"rows": []})",
        R"({"regions": [{"code": "EU", "name": "Europe"}]})",
        R"({"regions": [{"code": "eu", "name": "Europe", "utcOffsetMinutes": 60}]})",
        R"({"regions": [{"code": "EU", "name": "E", "utcOffsetMinutes": 60, "serverBlock": 6}]})",
        R"({"regions": [{"code": "EU", "name": "E", "utcOffsetMinutes": 60},
                        {"code": "EU", "name": "F", "utcOffsetMinutes": 60}]})",
        R"({"regions": [{"code": "A", "name": "A", "utcOffsetMinutes": 0, "serverBlock": 1},
                        {"code": "B", "name": "B", "utcOffsetMinutes": 0, "serverBlock": 1}]})",
        R"({"regions": [)",
    };
    for (const char* text : broken) EXPECT_FALSE(parse_region_table(text)) << text;
}

}  // namespace
}  // namespace gamedata
