/*
 * Covers the field boss catalogues and the calculation of a boss's next start. The first half
 * checks that the regional and Global documents describe the same bosses, that bosses match their
 * maps through zones, and that region names fall back by language. The second half feeds
 * schedules, a current time in UTC milliseconds and a server offset in minutes to next_start_ms,
 * first with hand-worked cases and then with the shipped schedules.
 */
#include "gamedata/field_boss.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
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
    // Rows are compared by index, so both documents must keep the same order. The size assertions
    // above keep the index in range for both.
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
    // A boss matches when the map's zone is the boss's region, so a map without a zone, such as
    // 1012, matches none of these bosses. An unknown boss code gives false as well.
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
    // One defect rejects the document, with no partial catalogue. The numbers sit just past their
    // types: 2147483648 exceeds int32_t and 256 exceeds uint8_t. A repeated key and text after the
    // root object also fail.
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

    // Null counts as absent for the optional fields, and unknown keys such as "comment" are
    // ignored.
    auto ok = parse_field_boss_catalogue(
        R"({"comment":"x","bosses":[{"code":7,"timerCode":null,"spawn":null,"mapId":3}],"regions":{}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->bosses[0].code, 7);
    EXPECT_FALSE(ok->bosses[0].timerCode);
    EXPECT_EQ(ok->bosses[0].region, "");
}

TEST(FieldBossCatalogue, RegionNames) {
    struct Case {
        const char* key;
        const char* language;
        const char* expected;
    };
    // The three zh spellings listed share one name, ko has its own, and the other languages here,
    // including the empty one, get English. A key missing from the catalogue is returned
    // unchanged.
    const Case cases[] = {
        {"abyssLower", "zh-Hant", "渾沌艾雷修藍塔下層"},
        {"abyssLower", "zh-Hans", "渾沌艾雷修藍塔下層"},
        {"abyssLower", "zh", "渾沌艾雷修藍塔下層"},
        {"abyssLower", "ko", "혼돈의 에레슈란타 하층"},
        {"abyssLower", "ru", "Chaotic Lower Reshanta"},
        {"abyssLower", "", "Chaotic Lower Reshanta"},
        {"abyssLower", "ZH", "Chaotic Lower Reshanta"},  // compared exactly
        {"abyssLower", "zh-TW", "Chaotic Lower Reshanta"},
        {"morheim", "ko", "모르헤임"},
        {"unknown", "en", "unknown"},
        {"AbyssLower", "en", "AbyssLower"},  // keys are case-sensitive
        {"", "en", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field_boss_region_name(c.key, c.language), c.expected) << c.key << " / " << c.language;
    }

    // An empty pick falls back to English, which may itself be empty.
    auto partial = parse_field_boss_catalogue(R"({"regions":{"a":{"en":"Ay","ko":""},"b":{"zh":"Bee"}}})");
    ASSERT_TRUE(partial) << partial.error();
    // Region "a" has no zh name and an empty ko name; both cases end at "Ay".
    EXPECT_EQ(field_boss_region_name(*partial, "a", "zh"), "Ay");
    EXPECT_EQ(field_boss_region_name(*partial, "a", "ko"), "Ay");
    EXPECT_EQ(field_boss_region_name(*partial, "b", "zh-Hans"), "Bee");
    // A known region without an English name gives an empty string; the key itself comes back only
    // when the region is missing, as in the next check.
    EXPECT_EQ(field_boss_region_name(*partial, "b", "en"), "");
    EXPECT_EQ(field_boss_region_name(Catalogue{}, "a", "en"), "a");
}

// Milliseconds since 1970 of a server wall-clock time at `offset` minutes
// ahead of UTC.
int64_t server_ms(int y, unsigned m, unsigned d, int h, int mi, int s, int32_t offset) {
    using namespace std::chrono;
    const sys_days day = year{y} / month{m} / d;
    // The offset is subtracted to get back to UTC: 21:30 at +540 is 12:30Z. The day count is
    // widened first because the final milliseconds don't fit in 32 bits.
    return (int64_t{day.time_since_epoch().count()} * 86'400 + h * 3'600 + mi * 60 + s - int64_t{offset} * 60) * 1000;
}

struct ServerTime {
    int y;
    unsigned m, d;
    int h, mi, s = 0;
};

// The initialisers are positional: days (0 is Sunday), a single time in seconds of the day, a list
// of times, the cycle in minutes, and the second at which the cycle begins.
Schedule fixed(std::vector<uint8_t> days, int64_t time) { return Schedule{std::move(days), time, {}, {}, 0}; }
Schedule cycle(int64_t minutes, int64_t from) { return Schedule{{0, 1, 2, 3, 4, 5, 6}, {}, {}, minutes, from}; }

TEST(FieldBossSchedule, NextStartOfTheAbyssSchedules) {
    // The shipped abyss schedules, regional and Global.
    const Schedule r_cycle = cycle(240, 3600), g_cycle = cycle(180, 3600);
    // 79200 is 22:00 and 75600 is 21:00, on Sunday and Friday.
    const Schedule r_guard = fixed({0, 5}, 79200), g_guard = fixed({0, 5}, 75600);
    const Schedule r_exec = fixed({3, 6}, 81000), g_exec = fixed({1, 4, 6}, 77400);
    struct Case {
        const char* name;
        // A reference to one of the schedules above, which must outlive the table.
        const Schedule& schedule;
        int32_t offset;
        ServerTime now, next;  // server time; 2024-01-05 is a Friday
    };
    // In the first case the 240-minute cycle from 01:00 has its last start at 21:00, since the
    // next point would be 25:00. At 21:30 the answer is therefore 01:00 the next day, not 01:30.
    const Case cases[] = {
        {"cycle restarts from fromSeconds each day", r_cycle, 540, {2024, 1, 5, 21, 30}, {2024, 1, 6, 1, 0}},
        {"first of the day", r_cycle, 330, {2024, 1, 5, 0, 59, 59}, {2024, 1, 5, 1, 0}},
        {"a start equal to now is not next", r_cycle, 0, {2024, 1, 5, 1, 0}, {2024, 1, 5, 5, 0}},
        {"regional cycle, negative offset", r_cycle, -420, {2024, 1, 5, 20, 0}, {2024, 1, 5, 21, 0}},
        {"Global cycle", g_cycle, 540, {2024, 1, 5, 21, 30}, {2024, 1, 5, 22, 0}},
        {"Global cycle past its last", g_cycle, -240, {2024, 1, 5, 22, 0}, {2024, 1, 6, 1, 0}},
        {"a minute before", r_guard, 540, {2024, 1, 5, 21, 59}, {2024, 1, 5, 22, 0}},
        {"at the start: the Sunday", r_guard, 540, {2024, 1, 5, 22, 0}, {2024, 1, 7, 22, 0}},
        {"Sunday passed: Friday", r_guard, 0, {2024, 1, 7, 22, 0, 1}, {2024, 1, 12, 22, 0}},
        {"Global guardians", g_guard, 330, {2024, 1, 5, 21, 0}, {2024, 1, 7, 21, 0}},
        {"regional executors", r_exec, -420, {2024, 1, 3, 22, 29}, {2024, 1, 3, 22, 30}},
        {"regional executors, next week", r_exec, 0, {2024, 1, 6, 22, 30}, {2024, 1, 10, 22, 30}},
        {"Global executors: Saturday to Monday", g_exec, 540, {2024, 1, 6, 21, 31}, {2024, 1, 8, 21, 30}},
        {"the same at a negative offset", g_exec, -240, {2024, 1, 6, 21, 31}, {2024, 1, 8, 21, 30}},
        {"Global executors from a Tuesday", g_exec, 330, {2024, 1, 2, 12, 0}, {2024, 1, 4, 21, 30}},
    };
    for (const auto& c : cases) {
        // Both times use the same offset, so the table can be read in server time throughout.
        const int64_t now = server_ms(c.now.y, c.now.m, c.now.d, c.now.h, c.now.mi, c.now.s, c.offset);
        const int64_t next = server_ms(c.next.y, c.next.m, c.next.d, c.next.h, c.next.mi, c.next.s, c.offset);
        EXPECT_EQ(next_start_ms(c.schedule, now, c.offset), next) << c.name;
    }
}

TEST(FieldBossSchedule, NextStartEdgeCases) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t friday = server_ms(2024, 1, 5, 0, 0, 0, 0);  // 2024-01-05T00:00Z
    const std::vector<uint8_t> every_day{0, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        Schedule schedule;
        int64_t now;
        int32_t offset;
        std::optional<int64_t> next;
    };
    // Sources rank list, single time, cycle. A list is tried in its given order, so {80000, 3600}
    // yields 80000 although 3600 is earlier. Before 1970 milliseconds must round down: -1 belongs
    // to second -1, so the start at 0 is still ahead; rounding to 0 would skip it for a week. A
    // weekday whose time has passed today needs an eighth day in the search.
    const Case cases[] = {
        {"only today, passed: the eighth day", fixed({5}, 3600), friday + 7'200'000, 0,
         server_ms(2024, 1, 12, 1, 0, 0, 0)},
        {"no days", Schedule{{}, 3600, {}, {}, 0}, friday, 0, std::nullopt},
        {"days but no time", Schedule{every_day, {}, {}, {}, 0}, friday, 0, std::nullopt},
        {"a cycle of 0 minutes", Schedule{every_day, {}, {}, 0, 0}, friday, 0, std::nullopt},
        {"no weekday among the days", fixed({7, 200}, 0), friday, 0, std::nullopt},
        {"cycle from the end of the day", cycle(60, 86400), friday, 0, std::nullopt},
        {"cycle of 60 from 0 at +05:30", cycle(60, 0), friday, 330, friday + 1'800'000},
        {"a list in its own order", Schedule{every_day, {}, {80000, 3600}, {}, 0}, friday, 0, friday + 80'000'000},
        {"the list before the single time", Schedule{every_day, 7200, {80000}, {}, 0}, friday, 0, friday + 80'000'000},
        {"the single time before the cycle", Schedule{every_day, 7200, {}, 60, 0}, friday, 0, friday + 7'200'000},
        {"Wednesday midnight from 1969", fixed({3}, 0), -1000, 0, 518'400'000},
        {"a start equal to now, before 1970", fixed({3}, 86399), -1000, 0, 604'799'000},
        {"the last second of 1969's Wednesday", fixed({3}, 86399), -2000, 0, -1000},
        {"a millisecond before 1970 is in the second before", fixed({4}, 0), -1, 0, 0},
        {"negative offset across 1970", fixed({0, 5}, 79200), 0, -420, 190'800'000},
        {"times that overflow are passed over", Schedule{every_day, {}, {kMax, 3600}, {}, 0}, friday, 0,
         friday + 3'600'000},
        {"a cycle too long for a second point", cycle(kMax, 0), friday + 1, 0, friday + 86'400'000},
    };
    for (const auto& c : cases) EXPECT_EQ(next_start_ms(c.schedule, c.now, c.offset), c.next) << c.name;

    // A cycle far before the day is counted, not walked.
    const auto far = next_start_ms(cycle(60, std::numeric_limits<int64_t>::min() / 2), friday + 1, 0);
    // Checked before the value is dereferenced below.
    ASSERT_TRUE(far);
    EXPECT_GT(*far, friday + 1);
    // Steps are an hour apart, so the next one is at most 3,600,000 ms after now, however distant
    // the cycle's beginning.
    EXPECT_LE(*far, friday + 3'600'000);
}

TEST(FieldBossSchedule, EveryShippedScheduleStartsWithinEightDays) {
    constexpr int64_t kEightDays = 8 * 86'400'000LL;
    for (bool global : {false, true}) {
        size_t schedules = 0;
        for (const FieldBoss& boss : field_boss_catalogue(global).bosses) {
            // Bosses without a schedule are passed over; the count after the loops proves that the
            // checks ran for 12 bosses in each catalogue.
            if (!boss.spawn) continue;
            ++schedules;
            for (int32_t offset : {540, 330, 60, 0, -240, -420}) {
                // Every five hours and a bit over two weeks, from a Thursday.
                for (int64_t now = 1'704'326'400'000; now < 1'705'536'000'000; now += 18'061'000) {
                    // The step of 5 h 1 min 1 s doesn't divide a day, so successive samples fall
                    // at shifting times of day.
                    const auto next = next_start_ms(*boss.spawn, now, offset);
                    ASSERT_TRUE(next) << boss.code << " " << global << " " << offset << " " << now;
                    EXPECT_GT(*next, now);
                    EXPECT_LE(*next, now + kEightDays);
                }
            }
        }
        EXPECT_EQ(schedules, 12u);
    }
}

}  // namespace
}  // namespace gamedata
