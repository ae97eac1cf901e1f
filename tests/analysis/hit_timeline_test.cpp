#include "analysis/hit_timeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace analysis {
namespace {

std::vector<int64_t> times(const HitTimeline& timeline) {
    std::vector<int64_t> out;
    for (const HitEvent& e : timeline) out.push_back(e.time_ms);
    return out;
}

std::vector<int64_t> times(const HitEvents& events) {
    std::vector<int64_t> out;
    for (const HitEvent& e : events) out.push_back(e.time_ms);
    return out;
}

// A timeline reads as its runs one after the other, whether its hits were
// pushed into its own room or are ranges of a shared buffer, and the room a
// copy or a per-target timeline shares is never written under them.
TEST(HitTimeline, RunsReadInOrderAndSharedRoomStaysAsShared) {
    auto kept = std::make_shared<HitEvents>(HitEvents{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}});
    HitTimeline timeline;
    timeline.append(kept, 0, 2);
    timeline.append(kept, 2, 3);  // follows on: one run
    EXPECT_EQ(timeline.runs().size(), 1u);
    timeline.push_back({10, 1, 0});
    timeline.push_back({11, 1, 0});  // the same room
    EXPECT_EQ(timeline.runs().size(), 2u);
    timeline.append(kept, 3, 4);
    timeline.append(kept, 1, 1);  // nothing
    EXPECT_EQ(times(timeline), (std::vector<int64_t>{1, 2, 3, 10, 11, 4}));
    EXPECT_EQ(timeline.size(), 6u);

    // A per-target timeline takes the hits of the room as they are pushed.
    HitTimeline per_target;
    HitEvents& room = timeline.room(2);
    const size_t base = room.size();
    room.push_back({20, 1, 0});
    room.push_back({21, 1, 0});
    timeline.grown();
    per_target.append(timeline.last_run().events, base, room.size());
    EXPECT_EQ(times(timeline), (std::vector<int64_t>{1, 2, 3, 10, 11, 4, 20, 21}));
    EXPECT_EQ(times(per_target), (std::vector<int64_t>{20, 21}));

    // A copy holds no room: pushing to either leaves the other as it was.
    HitTimeline copy = timeline;
    copy.push_back({30, 1, 0});
    timeline.push_back({40, 1, 0});
    EXPECT_EQ(times(copy), (std::vector<int64_t>{1, 2, 3, 10, 11, 4, 20, 21, 30}));
    EXPECT_EQ(times(timeline), (std::vector<int64_t>{1, 2, 3, 10, 11, 4, 20, 21, 40}));
    EXPECT_EQ(times(per_target), (std::vector<int64_t>{20, 21}));
    EXPECT_EQ(times(*kept), (std::vector<int64_t>{1, 2, 3, 4}));

    // Joined: the other's runs follow, and the other is left empty.
    HitTimeline joined{{50, 1, 0}};
    joined.append(std::move(per_target));
    EXPECT_EQ(times(joined), (std::vector<int64_t>{50, 20, 21}));
    EXPECT_TRUE(per_target.empty());
    EXPECT_TRUE(HitTimeline{}.begin() == HitTimeline{}.end());
}

// Taken in one piece: the room itself only where the timeline alone holds
// all of it, else a copy, the shared buffers untouched either way.
TEST(HitTimeline, TakenWhole) {
    HitTimeline alone{{1, 1, 0}, {2, 1, 0}};
    const HitEvent* room = &*alone.begin();
    HitEvents taken = std::move(alone).take();
    EXPECT_EQ(times(taken), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(taken.data(), room);
    EXPECT_TRUE(alone.empty());

    HitTimeline shared{{1, 1, 0}, {2, 1, 0}};
    const HitTimeline other = shared;
    taken = std::move(shared).take();
    EXPECT_EQ(times(taken), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(times(other), (std::vector<int64_t>{1, 2}));

    auto kept = std::make_shared<HitEvents>(HitEvents{{5, 1, 0}, {6, 1, 0}, {7, 1, 0}});
    HitTimeline runs;
    runs.append(kept, 1, 3);
    runs.push_back({8, 1, 0});
    taken = std::move(runs).take();
    EXPECT_EQ(times(taken), (std::vector<int64_t>{6, 7, 8}));
    EXPECT_EQ(kept->size(), 3u);
}

}  // namespace
}  // namespace analysis
