/*
 * Covers the life of an artifact siege entry: when it counts as known, how it is loaded from the
 * JSON cache, and how a newly seen gate updates it. The tracker is reached through a global
 * accessor, so the cache tests begin by loading from a fresh folder, which replaces both the cache
 * path and the entries. Recording then writes to that path, and the tests compare the file's text
 * as well as the entries in memory.
 */
#include "store/artifact_siege.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "logging/startup_fixture.h"
#include "logging/logger.h"

namespace store {
namespace {

using namespace startup_test;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

TEST(ArtifactSiege, KnownOnlyForAFreshFutureStartOfAGlobalServer) {
    struct Case {
        const char* name;
        uint16_t server;
        Entry entry;
        bool known;
    };
    // The limits come in pairs one millisecond apart. A start must lie after now and at most 8
    // days ahead, which is 691,200,000 ms. A sighting may be up to 8 days old and up to 300,000 ms
    // in the future, but not later than its own start. The last case uses the smallest int64_t,
    // where a plain kNow minus sighting would overflow.
    const Case cases[] = {
        {"an hour ahead, seen a minute ago", 1301, {kNow + kHour, kNow - 60'000}, true},
        {"start equal to now", 1301, {kNow, kNow - 60'000}, false},
        {"start passed", 1301, {kNow - 1, kNow - kHour}, false},
        {"start 8 days ahead", 1301, {kNow + 8 * kDay, kNow}, true},
        {"start more than 8 days ahead", 1301, {kNow + 8 * kDay + 1, kNow}, false},
        {"seen 8 days ago", 1301, {kNow + kHour, kNow - 8 * kDay}, true},
        {"seen more than 8 days ago", 1301, {kNow + kHour, kNow - 8 * kDay - 1}, false},
        {"seen 5 minutes ahead", 1301, {kNow + kHour, kNow + 300'000}, true},
        {"seen later than 5 minutes ahead", 1301, {kNow + kHour, kNow + 300'001}, false},
        {"seen after its start", 1301, {kNow + kHour, kNow + kHour + 1}, false},
        {"not a global-service id", 1001, {kNow + kHour, kNow}, false},
        {"last two digits past 50", 1351, {kNow + kHour, kNow}, false},
        {"extreme sighting saturates", 2101, {kNow + kHour, std::numeric_limits<int64_t>::min()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactSiegeEntries entries{{c.server, c.entry}};
        auto [known, start] = artifact_war_known(entries, c.server, kNow);
        EXPECT_EQ(known, c.known);
        // The returned start is compared only for known entries; for the others the test sets no
        // expectation on it.
        if (c.known) {
            EXPECT_EQ(start, c.entry.starts_at_ms);
        }
    }
}

TEST(ArtifactSiege, CacheLoadKeepsKnownEntriesAndIgnoresBadFiles) {
    auto folder = fresh_folder("siege");
    LogCapture log(folder);
    const auto file = folder / "artifact_siege_v1.json";
    // Copies the path and the entries while holding the tracker's lock, so the checks work on a
    // copy and never touch the shared map unlocked.
    auto installed = [] {
        auto& tracker = artifact_siege_tracker();
        std::lock_guard lock(tracker.lock);
        return std::make_pair(tracker.cache_path, tracker.entries);
    };

    // No cache file exists yet. The path is installed all the same, so later records know where to
    // write, and a missing file leaves no log line.
    load_artifact_siege_cache(folder, kNow);
    EXPECT_EQ(installed().first, file);
    EXPECT_TRUE(installed().second.empty());

    // Of the three entries only 1301 survives the load: the start of 1302 has passed by 1 ms, and
    // 1005 is not a global-service id. The extra member "other" does not make the file invalid.
    const std::string good = "{\"1301\":{\"starts_at_ms\":" + std::to_string(kNow + kHour) +
                             ",\"seen_at_ms\":" + std::to_string(kNow - 1000) +
                             "},\"1302\":{\"starts_at_ms\":" + std::to_string(kNow - 1) +
                             ",\"seen_at_ms\":" + std::to_string(kNow - kHour) +
                             "},\"1005\":{\"starts_at_ms\":" + std::to_string(kNow + kHour) +
                             ",\"seen_at_ms\":" + std::to_string(kNow) + ",\"other\":1}}";
    write_file(file, good);
    load_artifact_siege_cache(folder, kNow);
    EXPECT_EQ(installed().second, (ArtifactSiegeEntries{{1301, Entry{kNow + kHour, kNow - 1000}}}));
    EXPECT_TRUE(log.matching("artifact_siege_v1.json").empty());

    // Each text fails as a whole, even where only one entry is wrong. 70000 does not fit the
    // 16-bit server id, whose largest value is 65535, and 1.5 is not an integer time. The last
    // text is 2,097,152 spaces.
    const std::string bad[] = {
        "",
        "[]",
        "{\"x\":{\"starts_at_ms\":1,\"seen_at_ms\":0}}",
        "{\"70000\":{\"starts_at_ms\":1,\"seen_at_ms\":0}}",
        "{\"1301\":{\"starts_at_ms\":1}}",
        "{\"1301\":{\"starts_at_ms\":1.5,\"seen_at_ms\":0}}",
        std::string(2u << 20, ' '),
    };
    // The good file is loaded first so that there is an entry to lose. An empty map afterwards
    // then proves that the bad load cleared it, which it could not show if the map had been empty
    // already.
    for (const auto& text : bad) {
        write_file(file, good);
        load_artifact_siege_cache(folder, kNow);
        write_file(file, text);
        load_artifact_siege_cache(folder, kNow);
        EXPECT_TRUE(installed().second.empty()) << text.substr(0, 40);
        EXPECT_EQ(read_file(file), text) << "the file is kept";
    }
    // One line for each bad text; the good loads in between add none.
    EXPECT_EQ(log.matching("[STARTUP_FILE] artifact_siege_v1.json ignored: ").size(), std::size(bad));
}

TEST(ArtifactSiege, RecordUpdatesLogsAndWritesTheCache) {
    auto folder = fresh_folder("siege_record");
    // Points the tracker at this test's folder and empties what an earlier test may have left in
    // it.
    load_artifact_siege_cache(folder, kNow);
    const auto file = folder / "artifact_siege_v1.json";
    logging::LogCapture lines{logging::Level::Info};
    const auto entries = [] {
        auto& tracker = artifact_siege_tracker();
        std::lock_guard lock(tracker.lock);
        return tracker.entries;
    };
    const ArtifactSiegeGate announced{true, kNow + kHour, 3};

    record_artifact_siege(1001, announced, kNow);  // not a global-service id
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(std::filesystem::exists(file));

    record_artifact_siege(1301, announced, kNow);
    EXPECT_EQ(entries(), (ArtifactSiegeEntries{{1301, Entry{kNow + kHour, kNow}}}));
    EXPECT_EQ(read_file(file), "{\"1301\":{\"starts_at_ms\":" + std::to_string(kNow + kHour) +
                                   ",\"seen_at_ms\":" + std::to_string(kNow) + "}}");
    EXPECT_EQ(lines.matching("[ARTIFACT_SIEGE] home_server=1301 next_start=Some(" + std::to_string(kNow + kHour) + ")")
                  .size(),
              1u);

    // The same start again: no log, no write.
    std::filesystem::remove(file);
    // The file was removed just before, so if it is still missing after the call, nothing was
    // written.
    record_artifact_siege(1301, announced, kNow + 1000);
    EXPECT_FALSE(std::filesystem::exists(file));

    // A replayed older gate cannot overwrite what was seen later.
    record_artifact_siege(1301, ArtifactSiegeGate{false, 0, 0}, kNow - 1);
    // The gate came 1 ms before the stored sighting at kNow, so it is dropped although it
    // announces no siege.
    EXPECT_EQ(entries().size(), 1u);

    // A start more than 8 days ahead removes the entry.
    record_artifact_siege(1301, ArtifactSiegeGate{true, kNow + 8 * kDay + 2, 3}, kNow + 1);
    // Seen from kNow + 1 the start is 8 days and 1 ms ahead, just past the limit. The emptied map
    // is still saved, as an empty object, so the removed entry does not come back with the next
    // load.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(lines.matching("next_start=None").size(), 1u);
}

}  // namespace
}  // namespace store
