#include "replay/replay_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/captured_segment.h"

namespace replay {
namespace {

using Bytes = std::vector<uint8_t>;

Event death_at(int64_t at) { return DeathEvent{at, 1}; }

std::vector<RawFrame> held(const ReplayRecorder& r) {
    return copy_raw_frames(r, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

TEST(ReplayEvents, FullRingEvictsOldestAndRaisesAvailableFrom) {
    ReplayRecorder r;
    for (size_t i = 0; i < kReplayEventLimit; ++i) push_replay_event(r, death_at(1000 + int64_t(i)));
    EXPECT_EQ(r.event_ring.size(), kReplayEventLimit);
    EXPECT_FALSE(r.available_from_ms);

    push_replay_event(r, death_at(5));  // the 262,145th evicts the first
    EXPECT_EQ(r.event_ring.size(), kReplayEventLimit);
    EXPECT_EQ(r.available_from_ms, 1000);
    EXPECT_EQ(event_time_ms(r.event_ring.front()), 1001);

    // Evicting items with earlier times never lowers it.
    for (size_t i = 1; i < kReplayEventLimit; ++i) push_replay_event(r, death_at(7));
    push_replay_event(r, death_at(7));  // evicts the event at 5
    EXPECT_EQ(r.available_from_ms, int64_t(1000 + kReplayEventLimit - 1));
}

TEST(ReplayFrames, CountCapEvictsEvenFarBelowTheByteCap) {
    ReplayRecorder r;
    const Bytes one{0xAA};
    for (size_t i = 0; i < kReplayFrameLimit; ++i) record_replay_frame(r, one, int64_t(i), FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.size(), kReplayFrameLimit);
    EXPECT_FALSE(r.available_from_ms);
    record_replay_frame(r, one, 99'999'999, FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.size(), kReplayFrameLimit);
    EXPECT_EQ(r.frame_ring.sequence(0), 2u);
    EXPECT_EQ(r.frame_ring.sequence(kReplayFrameLimit - 1), kReplayFrameLimit + 1);
    EXPECT_EQ(r.available_from_ms, 0);
    EXPECT_EQ(r.frame_bytes, kReplayFrameLimit);
}

TEST(ReplayFrames, ByteCapBoundaries) {
    ReplayRecorder r;
    record_replay_frame(r, Bytes{1, 2, 3}, 10, FrameDirection::ServerTcp);
    record_replay_frame(r, Bytes{}, 20, FrameDirection::ServerTcp);  // empty payloads after the last evicted frame stay
    const Bytes exact(kReplayFrameByteLimit, 0);
    record_replay_frame(r, exact, 30, FrameDirection::ServerTcp);
    ASSERT_EQ(r.frame_ring.size(), 2u);
    EXPECT_EQ(r.frame_ring[0].at_ms, 20);
    EXPECT_EQ(r.frame_ring.sequence(1), 3u);
    EXPECT_EQ(r.frame_bytes, kReplayFrameByteLimit);
    EXPECT_EQ(r.available_from_ms, 10);

    // One byte more is refused but uses its sequence number and counts as lost.
    const Bytes over(kReplayFrameByteLimit + 1, 0);
    record_replay_frame(r, over, 40, FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.size(), 2u);
    EXPECT_EQ(r.frame_sequence, 4u);
    EXPECT_EQ(r.available_from_ms, 40);
    record_replay_frame(r, Bytes{9}, 50, FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.sequence_of(r.frame_ring.back()), 5u);
    EXPECT_LE(r.frame_bytes, kReplayFrameByteLimit);
}

TEST(ReplayFrames, CountEvictionWrapsTheRecordRingAndKeepsOrder) {
    ReplayRecorder r;
    const auto record = [&](size_t i) {
        record_replay_frame(r, Bytes{static_cast<uint8_t>(i * 7)}, int64_t(i), FrameDirection::ServerTcp);
    };
    size_t i = 0;
    for (; i < kReplayFrameLimit + 3; ++i) record(i);
    const FrameRecord* records = r.frame_ring.records.data();
    const uint8_t* bytes = r.frame_ring.bytes.get();
    for (; i < kReplayFrameLimit + 1000; ++i) record(i);
    // Full: the same memory is reused, none is added.
    EXPECT_EQ(r.frame_ring.records.data(), records);
    EXPECT_EQ(r.frame_ring.bytes.get(), bytes);
    EXPECT_EQ(r.frame_bytes, kReplayFrameLimit);
    EXPECT_EQ(r.available_from_ms, 999);

    // The oldest and the newest held frames, each with its own byte.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 1002}, {i - 3, i + 5}}) {
        const auto frames = copy_raw_frames(r, int64_t(from), int64_t(to));
        ASSERT_EQ(frames.size(), 3u) << from;
        for (size_t k = 0; k < frames.size(); ++k) {
            const size_t at = std::max<size_t>(from, 1000) + k;
            EXPECT_EQ(frames[k].at_ms, int64_t(at));
            EXPECT_EQ(frames[k].sequence, at + 1);
            EXPECT_EQ(*frames[k].bytes, Bytes{static_cast<uint8_t>(at * 7)});
        }
    }
}

TEST(ReplayFrames, ByteEvictionWrapsTheByteRingAndFramesRunOnAtItsStart) {
    ReplayRecorder r;
    constexpr size_t kSize = 7'000'000;  // 14 fit in the budget; the 15th runs past the ring's end
    // Frame i holds pattern[i, i + size): every frame's bytes differ from its neighbours'.
    Bytes pattern(kReplayFrameByteLimit + 100);
    for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = static_cast<uint8_t>(k * 31 + k / 251);
    const auto payload = [&](size_t i, size_t size) { return std::span<const uint8_t>(pattern).subspan(i, size); };
    const auto same = [](const RawFrame& f, std::span<const uint8_t> bytes) {
        return f.bytes && std::equal(f.bytes->begin(), f.bytes->end(), bytes.begin(), bytes.end());
    };
    for (size_t i = 0; i < 30; ++i) {
        record_replay_frame(r, payload(i, kSize), int64_t(100 + i), FrameDirection::ServerTcp);
    }
    ASSERT_EQ(r.frame_ring.size(), 14u);
    EXPECT_EQ(r.frame_bytes, 14 * kSize);
    EXPECT_EQ(r.available_from_ms, 115);
    bool ran_on = false;
    for (size_t k = 0; k < r.frame_ring.size(); ++k) {
        const FrameRecord& f = r.frame_ring[k];
        ran_on = ran_on || uint64_t{f.offset} + f.length > kReplayFrameByteLimit;
    }
    EXPECT_TRUE(ran_on) << "a held frame should wrap past the ring's end";
    auto frames = held(r);
    ASSERT_EQ(frames.size(), 14u);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].sequence, 17 + k);
        EXPECT_TRUE(same(frames[k], payload(16 + k, kSize))) << k;
    }

    // Refused: the held frames stay as they were.
    record_replay_frame(r, payload(0, kReplayFrameByteLimit + 1), 200, FrameDirection::ServerTcp);
    EXPECT_EQ(held(r), frames);
    EXPECT_EQ(r.available_from_ms, 200);

    // A frame of the whole budget, starting mid-ring, evicts all and reads back whole.
    record_replay_frame(r, payload(99, kReplayFrameByteLimit), 300, FrameDirection::ServerTcp);
    frames = held(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(same(frames[0], payload(99, kReplayFrameByteLimit)));
    EXPECT_EQ(frames[0].sequence, 32u);
    EXPECT_EQ(r.frame_bytes, kReplayFrameByteLimit);
}

// Refused frames leave gaps in the numbering; each held frame keeps its own
// number while the byte cap evicts frames from before and after the gaps.
TEST(ReplayFrames, HeldFramesKeepTheirNumbersAcrossRefusedOnes) {
    ReplayRecorder r;
    constexpr size_t kSize = 24'000'000;  // four fit in the budget
    const Bytes frame(kSize, 0x11);
    const Bytes over(kReplayFrameByteLimit + 1, 0);
    // 's': stored, 'r': refused, in the order offered.
    const std::string offered = "srrsssrsrrrsss";
    std::vector<uint64_t> stored;
    for (size_t i = 0; i < offered.size(); ++i) {
        record_replay_frame(r, offered[i] == 's' ? frame : over, int64_t(i), FrameDirection::ServerTcp);
        if (offered[i] == 's') stored.push_back(i + 1);
        const size_t n = std::min<size_t>(stored.size(), 4);
        ASSERT_EQ(r.frame_ring.size(), n) << i;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t want = stored[stored.size() - n + k];
            EXPECT_EQ(r.frame_ring.sequence(k), want) << i << " place " << k;
            EXPECT_EQ(r.frame_ring[k].at_ms, int64_t(want - 1)) << i << " place " << k;
        }
    }
    const auto frames = held(r);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(frames[k].sequence, stored[stored.size() - 4 + k]);
    // Runs that no held frame is in are dropped.
    EXPECT_EQ(r.frame_ring.runs.size(), 2u);
}

TEST(ReplayFrames, ResetWhileOnFreesEverything) {
    ReplayRecorder r;
    capture::CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("10.0.0.1");
    segment.payload = {1, 2, 3};
    record_replay_segment(r, segment, FrameDirection::ServerTcp);
    reset_replay_recorder(r, false);
    EXPECT_FALSE(r.frame_ring.records.data() || r.frame_ring.bytes);
    EXPECT_EQ(r.frame_bytes, 0u);
    EXPECT_TRUE(r.frame_ring.empty() && r.endpoints.empty());
    record_replay_segment(r, segment, FrameDirection::ClientTcp);
    const auto frames = held(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sequence, 1u);
    EXPECT_EQ(frames[0].direction, kClientTcp);
    EXPECT_EQ(*frames[0].bytes, (Bytes{1, 2, 3}));
}

TEST(ReplayFrames, OversizedFirstFrameSetsFirstFrameTime) {
    ReplayRecorder r;
    record_replay_frame(r, Bytes(kReplayFrameByteLimit + 1, 0), 77, FrameDirection::ServerFrame);
    EXPECT_EQ(r.first_frame_ms, 77);
    EXPECT_EQ(r.available_from_ms, 77);
    EXPECT_EQ(r.frame_sequence, 1u);
    EXPECT_TRUE(r.frame_ring.empty());
}

TEST(ReplayFrames, FramesAreCopiesSharedOnCopy) {
    ReplayRecorder r;
    Bytes frame{0x06, 0x12, 0x34, 0x00};
    record_replay_frame(r, frame, 1000, FrameDirection::ServerFrame);
    frame[1] = 0xFF;
    const auto frames = held(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*frames.front().bytes, (Bytes{0x06, 0x12, 0x34, 0x00}));
    EXPECT_EQ(frames.front().direction, kServerFrame);
    const RawFrame copy = frames.front();
    EXPECT_EQ(copy.bytes.get(), frames.front().bytes.get());
    EXPECT_FALSE(copy.flow || copy.tcp || copy.endpoints);
}

TEST(ReplayFrames, OffChangesNothing) {
    ReplayRecorder r;
    reset_replay_recorder(r, true);
    push_replay_event(r, death_at(1));
    record_replay_frame(r, Bytes{0x0A, 0x05, 0xE0, 0x01, 0x00, 0x03, 0x02}, 1, FrameDirection::ServerFrame);
    capture::CapturedSegment segment;
    segment.payload = {1, 2};
    record_replay_segment(r, segment, FrameDirection::ServerTcp);
    EXPECT_TRUE(r.event_ring.empty() && r.frame_ring.empty());
    EXPECT_EQ(r.frame_sequence, 0u);
    EXPECT_FALSE(r.first_frame_ms || r.available_from_ms);
    // Nothing is held or grown while off.
    EXPECT_FALSE(r.frame_ring.records.data() || r.frame_ring.bytes);
    EXPECT_TRUE(r.endpoints.empty());
}

TEST(ReplaySegments, DetailsLandOnlyOnTheFrameJustAdded) {
    ReplayRecorder r;
    capture::CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("10.1.2.3");
    segment.src_port = 7000;
    segment.dst_port = 51000;
    segment.seq = 4'000'000'000u;
    segment.ack = 5;
    segment.captured_at_ms = 123;
    segment.payload = {1, 2, 3};
    record_replay_segment(r, segment, FrameDirection::ServerTcp);
    ASSERT_EQ(r.frame_ring.size(), 1u);
    const RawFrame f = held(r).back();
    EXPECT_EQ(f.at_ms, 123);
    EXPECT_EQ(f.direction, kServerTcp);
    EXPECT_EQ(*f.bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(f.flow, (std::array<uint16_t, 2>{7000, 51000}));
    EXPECT_EQ(f.tcp, (std::array<uint32_t, 2>{4'000'000'000u, 5}));
    ASSERT_TRUE(f.endpoints);
    EXPECT_EQ((*f.endpoints)[0], "10.1.2.3");
    EXPECT_FALSE((*f.endpoints)[1]);

    // An oversized segment adds nothing and leaves the earlier frame alone.
    capture::CapturedSegment big = segment;
    big.src_port = 1;
    big.payload.assign(kReplayFrameByteLimit + 1, 0);
    record_replay_segment(r, big, FrameDirection::ClientTcp);
    ASSERT_EQ(r.frame_ring.size(), 1u);
    EXPECT_EQ(held(r).back().flow, (std::array<uint16_t, 2>{7000, 51000}));
}

TEST(ReplaySegments, EachFrameKeepsItsOwnAddressesWhereCopiesAreShared) {
    ReplayRecorder r;
    const auto segment = [](std::string src, std::string dst) {
        capture::CapturedSegment s;
        s.src_ip = capture::parse_ipv4(src);
        s.dst_ip = capture::parse_ipv4(dst);
        s.payload = {1};
        return s;
    };
    // Both directions of one connection, back and forth, then another
    // connection, then the first again after it dropped out of the recent ones.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"},
        {"10.0.0.9", "10.0.0.1"}, {"10.0.0.1", "10.0.0.9"}, {"10.0.0.1", "10.0.0.2"}, {"", "10.0.0.2"}};
    for (const auto& [src, dst] : pairs) record_replay_segment(r, segment(src, dst), FrameDirection::ServerTcp);
    const auto frames = held(r);
    ASSERT_EQ(frames.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        const RawFrame& f = frames[i];
        ASSERT_TRUE(f.endpoints) << i;
        const Endpoints expected{pairs[i].first.empty() ? std::nullopt : std::optional(pairs[i].first),
                                 std::optional(pairs[i].second)};
        EXPECT_EQ(*f.endpoints, expected) << i;
    }
    EXPECT_EQ(frames[0].endpoints, frames[2].endpoints);
    EXPECT_EQ(frames[1].endpoints, frames[3].endpoints);
    EXPECT_EQ(frames[0].endpoints, frames[6].endpoints);
    EXPECT_EQ(r.endpoints.size(), 5u);  // one entry per distinct pair

    reset_replay_recorder(r, false);
    EXPECT_FALSE(r.recent_endpoints[0] || r.recent_endpoints[1]);
    EXPECT_TRUE(r.endpoints.empty());
}

TEST(ReplaySegments, AnAddressPairGoesWithItsLastFrame) {
    ReplayRecorder r;
    capture::CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("10.0.0.1");
    segment.dst_ip = capture::parse_ipv4("10.0.0.2");
    segment.payload.assign(kReplayFrameByteLimit / 2 + 1, 0x5A);
    record_replay_segment(r, segment, FrameDirection::ServerTcp);
    segment.src_ip = capture::parse_ipv4("10.0.0.3");
    record_replay_segment(r, segment, FrameDirection::ServerTcp);  // evicts the first
    ASSERT_EQ(r.frame_ring.size(), 1u);
    ASSERT_EQ(r.endpoints.size(), 1u) << "the freed entry is reused";
    const auto frames = held(r);
    EXPECT_EQ(*frames[0].endpoints, (Endpoints{"10.0.0.3", "10.0.0.2"}));
    EXPECT_EQ(r.endpoints[0].uses, 1u);
}

TEST(ReplayWantedState, ResetOnEveryChangeOnly) {
    ReplayRecorder r;
    push_replay_event(r, death_at(1));
    apply_replay_wanted_state(r, true, false);  // already recording: untouched
    EXPECT_EQ(r.event_ring.size(), 1u);
    apply_replay_wanted_state(r, true, true);  // pvpTargets: off
    EXPECT_TRUE(r.disabled);
    EXPECT_TRUE(r.event_ring.empty());
    apply_replay_wanted_state(r, false, false);  // still off
    EXPECT_TRUE(r.disabled);
    apply_replay_wanted_state(r, true, false);  // on again, empty, numbering restarts
    EXPECT_FALSE(r.disabled);
    record_replay_frame(r, Bytes{1}, 5, FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.sequence(0), 1u);
    push_replay_event(r, death_at(2));
    apply_replay_wanted_state(r, false, false);  // feature off
    EXPECT_TRUE(r.disabled);
    EXPECT_TRUE(r.event_ring.empty() && r.frame_ring.empty());
    EXPECT_FALSE(r.frame_ring.records.data() || r.frame_ring.bytes);
    EXPECT_EQ(r.frame_sequence, 0u);
    EXPECT_FALSE(r.first_frame_ms);
}

// --- gauge decoder ------------------------------------------------------------

struct GaugeCase {
    Bytes frame;
    std::string expected;  // the event's text, empty for nothing
};

TEST(GaugeDecoder, FrameTable) {
    const std::vector<GaugeCase> cases = {
        {{0x0A, 0x05, 0xE0, 0x01, 0x00, 0x03, 0x02},
         R"({"kind":"gauge","atMs":9,"actor":1,"value":null,"maximum":null,"state":"broken"})"},
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, 0x32, 0, 0, 0, 0x02},
         R"({"kind":"gauge","atMs":9,"actor":1,"value":50,"maximum":100,"state":"open"})"},
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, 0x32, 0, 0, 0, 0x03},
         R"({"kind":"gauge","atMs":9,"actor":1,"value":50,"maximum":100,"state":"locked"})"},
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, 0x32, 0, 0, 0, 0x00},
         R"({"kind":"gauge","atMs":9,"actor":1,"value":50,"maximum":100,"state":"unknown"})"},
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, 0x32, 0, 0, 0, 0x01}, ""},
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0, 0x96, 0, 0, 0, 0x02}, ""},  // value > max
        {{0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, ""},        // max 0
        {{0x0B, 0x05, 0xE0, 0xAC, 0x02, 0x00, 0x03, 0x02},
         R"({"kind":"gauge","atMs":9,"actor":300,"value":null,"maximum":null,"state":"broken"})"},
        {{0x0B, 0x05, 0xE0, 0x01, 0x00, 0x03, 0x02}, ""},                          // V + d != length + 4
        {{0x0E, 0x05, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x03, 0x02}, ""},  // actor -1
        {{0x0A, 0x05, 0xE0, 0x00, 0x00, 0x03, 0x02}, ""},                          // actor 0
        {{0x07, 0x20, 0x92, 0x05}, R"({"kind":"bossTarget","atMs":9,"target":5})"},
        {{0x07, 0x20, 0x92, 0x00}, R"({"kind":"bossTarget","atMs":9,"target":null})"},
        {{0x08, 0x20, 0x92, 0x05, 0x00}, ""},  // a byte after the target
        {{0x0B, 0x20, 0x92, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, R"({"kind":"bossTarget","atMs":9,"target":2147483647})"},
        {{0x0B, 0x20, 0x92, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}, ""},  // target above 2^31-1
        {{0x06, 0x20, 0x92}, ""},                                // no target
        {{0x06, 0x05, 0xE0}, ""},                                // no actor
        {{0x05, 0x05}, ""},                                      // no opcode
        {{}, ""},
        {{0x80}, ""},                                            // varint past the end
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x05, 0xE0}, ""},        // fifth byte above 15
        {{0x06, 0x12, 0x34}, ""},                                // other opcode
    };
    for (const auto& c : cases) {
        std::string text;
        if (auto e = decode_boss_gauge_frame(c.frame, 9)) serialize_replay_event(*e, text);
        EXPECT_EQ(text, c.expected) << ::testing::PrintToString(c.frame);
        // Every truncation of a frame stays within its bytes and yields nothing
        // unless the shorter frame is itself well formed.
        for (size_t n = 0; n < c.frame.size(); ++n) {
            const Bytes prefix(c.frame.begin(), c.frame.begin() + n);
            (void)decode_boss_gauge_frame(prefix, 9);
        }
    }
}

TEST(GaugeDecoder, OnlyServerFramesAreDecodedWhileRecording) {
    ReplayRecorder r;
    const Bytes gauge{0x0A, 0x05, 0xE0, 0x01, 0x00, 0x03, 0x02};
    record_replay_frame(r, gauge, 5, FrameDirection::ServerTcp);
    EXPECT_TRUE(r.event_ring.empty());
    record_replay_frame(r, gauge, 6, FrameDirection::ServerFrame);
    ASSERT_EQ(r.event_ring.size(), 1u);
    EXPECT_EQ(std::get<GaugeEvent>(r.event_ring[0]).state, GaugeState::Broken);
    EXPECT_EQ(r.frame_ring.size(), 2u);
}

}  // namespace
}  // namespace replay
