/*
 * Checks the path from a schedule document to the list of next event starts. A document is parsed
 * into events with a kind and a timetable; world_event_starts then turns these, for a given
 * instant and server offset, into one row per event sorted by start time. It adds the
 * "blackCloudMerchant" row itself, and a "riftPortal" row for the global service, since these are
 * not in the documents concerned. A war time passed in from outside replaces the timetable's next
 * "artifactWar".
 */
#include "gamedata/world_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/embedded.h"
#include "time_support.h"

namespace gamedata {
namespace {

// Seconds after midnight for 24 starts an hour apart: hourly(1'800) runs from 00:30 (1800) to
// 23:30 (84600).
std::vector<int64_t> hourly(int64_t from) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < 24; ++i) out.push_back(from + 3'600 * i);
    return out;
}

// Days count from Sunday as 0, as the expected dates below show: day 2 lands on Tuesday 9 January
// 2024 and day 6 on Saturday 6 January.
const std::vector<uint8_t> kEveryDay = {0, 1, 2, 3, 4, 5, 6};

TEST(WorldEvents, ShippedDocumentsHoldTheTimetables) {
    struct Row {
        std::string kind;
        std::vector<uint8_t> days;
        std::vector<int64_t> times;
    };
    // Times are seconds after midnight at the servers: 72'000 is 20:00, 79'200 is 22:00 and 82'800
    // is 23:00.
    const std::vector<Row> regional = {
        {"invasion", kEveryDay, hourly(1'800)},
        {"abyssRift", {2, 4}, {79'200}},
        {"artifactWar", {3, 6}, {79'200}},
        {"riftPortal", {1, 4, 6}, {72'000, 82'800}},
        {"shugoFesta", kEveryDay, hourly(0)},
    };
    // There is no "riftPortal" row here; the global portals come from world_event_starts when its
    // global flag is set.
    const std::vector<Row> global = {
        {"invasion", kEveryDay, hourly(1'800)},
        {"artifactWar", {1, 4, 6}, {75'600}},
        {"shugoFesta", kEveryDay, hourly(0)},
    };
    for (const auto& [path, rows] : {std::pair{"data/world_events.json", regional},
                                     std::pair{"data/world_events_global.json", global}}) {
        const auto text = common::embedded_file(path);
        ASSERT_TRUE(text) << path;
        auto parsed = parse_world_event_schedule(*text);
        ASSERT_TRUE(parsed) << path << ": " << parsed.error();
        // Ends the test on a different count, because the loop below indexes both lists together.
        ASSERT_EQ(parsed->size(), rows.size()) << path;
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& e = (*parsed)[i];
            EXPECT_EQ(e.kind, rows[i].kind) << path;
            EXPECT_EQ(e.schedule.days, rows[i].days) << e.kind;
            EXPECT_EQ(e.schedule.timesOfDaySeconds, rows[i].times) << e.kind;
            // The shipped timetables use lists of days and times; the single time and the cycle
            // must stay unset.
            EXPECT_FALSE(e.schedule.timeOfDaySeconds || e.schedule.cycleMinutes) << e.kind;
        }
    }
    EXPECT_EQ(load_world_event_schedule().size(), 5u);
    EXPECT_EQ(load_global_world_event_schedule().size(), 3u);
}

TEST(WorldEvents, DocumentsFailWhole) {
    // Unknown keys such as "comment" and "note" are ignored, and an event may consist of a kind
    // alone.
    auto good = parse_world_event_schedule(
        R"({"comment":"x","events":[{"kind":"a","days":[1],"cycleMinutes":30,"note":true},{"kind":"b"}]})");
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[0].schedule.cycleMinutes, 30);
    EXPECT_TRUE((*good)[1].schedule.days.empty());
    EXPECT_TRUE(parse_world_event_schedule(R"({})")->empty());

    // One bad event refuses the whole document. A repeated key is an error and doesn't just
    // overwrite the first, and text after the closing brace is refused too. Day 7000 wouldn't fit
    // the 8-bit day type.
    const char* refused[] = {
        R"({"events":[{"days":[1]}]})",                      // no kind
        R"({"events":[{"kind":"a","kind":"b"}]})",           // key twice
        R"({"events":[{"kind":7}]})",                        // kind not text
        R"({"events":[{"kind":"a","days":[7000]}]})",        // day out of range
        R"({"events":[{"kind":"a","timesOfDaySeconds":1}]})",  // not a list
        R"({"events":[{"kind":"a","fromSeconds":"0"}]})",
        R"({"events":{}})",
        R"({"events":[1]})",
        R"([])",
        R"({"events":[]} x)",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_world_event_schedule(text)) << text;
}

// Computes the starts from a shipped timetable. The offset is the servers' distance from UTC in
// minutes, and war is the optional start that replaces the scheduled one.
std::vector<WorldEventStart> starts(bool global, int64_t now, int32_t offset = 0,
                                    std::optional<int64_t> war = std::nullopt) {
    const auto& catalogue = global ? load_global_world_event_schedule() : load_world_event_schedule();
    return world_event_starts(catalogue, global, now, offset, war);
}

TEST(WorldEvents, NextStartsOfEveryKind) {
    // Friday 2024-01-05 23:45 at the servers.
    const int64_t now = utc_ms(2024, 1, 5, 23, 45);
    // The rows are sorted by time. At midnight two events tie, and the festival from the document
    // comes before the merchant. The portal's next day is Saturday, at 20:00.
    const std::vector<WorldEventStart> regional = {
        {"shugoFesta", utc_ms(2024, 1, 6, 0)},
        {"blackCloudMerchant", utc_ms(2024, 1, 6, 0)},
        {"invasion", utc_ms(2024, 1, 6, 0, 30)},
        {"riftPortal", utc_ms(2024, 1, 6, 20)},
        {"artifactWar", utc_ms(2024, 1, 6, 22)},
        {"abyssRift", utc_ms(2024, 1, 9, 22)},
    };
    EXPECT_EQ(starts(false, now), regional);
    // In the global list the 23:00 portal is already past at 23:45, so the next one is at 02:00.
    const std::vector<WorldEventStart> global = {
        {"shugoFesta", utc_ms(2024, 1, 6, 0)},
        {"blackCloudMerchant", utc_ms(2024, 1, 6, 0)},
        {"invasion", utc_ms(2024, 1, 6, 0, 30)},
        {"riftPortal", utc_ms(2024, 1, 6, 2)},
        {"artifactWar", utc_ms(2024, 1, 6, 21)},
    };
    EXPECT_EQ(starts(true, now), global);

    // A start equal to now is not the next one.
    const auto at_hour = starts(false, utc_ms(2024, 1, 6, 0));
    // The festival of 00:00 falls exactly on now and moves to 01:00, which puts the 00:30 invasion
    // first.
    EXPECT_EQ(at_hour[0], (WorldEventStart{"invasion", utc_ms(2024, 1, 6, 0, 30)}));
    EXPECT_EQ(at_hour[1], (WorldEventStart{"shugoFesta", utc_ms(2024, 1, 6, 1)}));
    EXPECT_EQ(at_hour[2], (WorldEventStart{"blackCloudMerchant", utc_ms(2024, 1, 6, 1)}));

    // Global rift portals every three hours from 02:00; at 20:00 they tie
    // with nothing else in the Global document.
    EXPECT_EQ(starts(true, utc_ms(2024, 1, 6, 3))[3], (WorldEventStart{"riftPortal", utc_ms(2024, 1, 6, 5)}));

    // A half-hour offset: the merchant comes at the servers' full hour.
    const auto offset = starts(false, utc_ms(2024, 1, 5, 0), 330);
    for (const auto& row : offset) {
        if (row.kind == "blackCloudMerchant") {
            // At 330 minutes ahead, 00:00 UTC is 05:30 at the servers. Their next full hour is
            // 06:00, which is 00:30 UTC; rounding up in UTC would wrongly give 01:00.
            EXPECT_EQ(row.startsAtMs, utc_ms(2024, 1, 5, 0, 30));
        }
    }
}

TEST(WorldEvents, ArtifactWarFromTheTracker) {
    const int64_t now = utc_ms(2024, 1, 5, 12);
    const int64_t war = utc_ms(2024, 1, 5, 19);
    auto rows = starts(false, now, 0, war);
    ASSERT_EQ(rows.size(), 6u);
    // 12:30 invasion, 13:00 festival and merchant, then the tracker's war.
    EXPECT_EQ(rows[3], (WorldEventStart{"artifactWar", war}));
    // Without the tracker's time the war falls back to Saturday 22:00, behind the portal at 20:00,
    // and so moves from index 3 to index 4.
    EXPECT_EQ(starts(false, now)[4], (WorldEventStart{"artifactWar", utc_ms(2024, 1, 6, 22)}));

    // Without a catalogue, only the merchant; the tracker's war is dropped.
    EXPECT_EQ(world_event_starts({}, false, now, 0, war),
              (std::vector<WorldEventStart>{{"blackCloudMerchant", utc_ms(2024, 1, 5, 13)}}));
    // Only the first "artifactWar" row takes it.
    const std::vector<WorldEvent> twice = {{"artifactWar", {{1}, 0, {}, {}, 0}}, {"artifactWar", {{2}, 0, {}, {}, 0}}};
    // The first row takes the tracker's time. The second keeps its own timetable, day 2 at second
    // 0, which is Tuesday 9 January at 00:00.
    rows = world_event_starts(twice, false, now, 0, war);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (WorldEventStart{"blackCloudMerchant", utc_ms(2024, 1, 5, 13)}));
    EXPECT_EQ(rows[1], (WorldEventStart{"artifactWar", war}));
    EXPECT_EQ(rows[2], (WorldEventStart{"artifactWar", utc_ms(2024, 1, 9, 0)}));
}

TEST(WorldEvents, RowsAsJson) {
    // Quotes in a kind are escaped, negative times are written as they are and the order of the
    // rows is kept.
    EXPECT_EQ(serialize_world_event_starts({{"a\"", 1}, {"b", -2}}),
              R"([{"kind":"a\"","startsAtMs":1},{"kind":"b","startsAtMs":-2}])");
    EXPECT_EQ(serialize_world_event_starts({}), "[]");
}

}  // namespace
}  // namespace gamedata
