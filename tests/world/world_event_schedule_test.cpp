/*
 * Checks that the next artifact war start is read from the siege tracker for the given server, and
 * only while it lies ahead. set_entries() swaps the tracker's contents under its lock, and the
 * test empties them again at the end.
 */
#include "world/world_event_schedule.h"

#include <gtest/gtest.h>

#include <mutex>

#include "store/artifact_siege.h"
#include "time_support.h"

namespace world {
namespace {

constexpr uint16_t kGlobalServer = 1301;

void set_entries(store::ArtifactSiegeEntries entries) {
    auto& tracker = store::artifact_siege_tracker();
    std::lock_guard lock(tracker.lock);
    tracker.entries = std::move(entries);
}

TEST(WorldEventSchedule, ArtifactWarStartKnownToTheTracker) {
    set_entries({});
    EXPECT_EQ(known_artifact_war_start(kGlobalServer, kNow), std::nullopt);  // nothing loaded

    // The war starts at kNow + 5 h, so asking at kNow + 6 h finds it already past.
    set_entries({{kGlobalServer, {kNow + 5 * kHour, kNow - kHour}}});
    EXPECT_EQ(known_artifact_war_start(kGlobalServer, kNow), kNow + 5 * kHour);
    EXPECT_EQ(known_artifact_war_start(std::nullopt, kNow), std::nullopt);       // no server id
    EXPECT_EQ(known_artifact_war_start(1302, kNow), std::nullopt);               // another server
    EXPECT_EQ(known_artifact_war_start(kGlobalServer, kNow + 6 * kHour), std::nullopt);  // no war ahead
    set_entries({});
}

}  // namespace
}  // namespace world
