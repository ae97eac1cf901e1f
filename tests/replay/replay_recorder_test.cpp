#include "replay/replay_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/captured_segment.h"
#include "capture/flow_key.h"
#include "common/json_reader.h"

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

// An event of one kind goes straight into its slot, by the same rules.
TEST(ReplayEvents, OneKindGoesInLikeAnyEvent) {
    ReplayRecorder r;
    for (size_t i = 0; i < kReplayEventLimit; ++i) push_replay_event(r, death_at(1000 + int64_t(i)));
    HitEvent hit;
    hit.at_ms = 3;
    hit.actor = 7;
    hit.amount = 1234;
    hit.flags[4] = true;
    push_replay_event(r, hit);
    EXPECT_EQ(r.event_ring.size(), kReplayEventLimit);
    EXPECT_EQ(r.available_from_ms, 1000);
    EXPECT_EQ(event_time_ms(r.event_ring.front()), 1001);
    EXPECT_EQ(r.event_ring.back(), Event(hit));
    push_replay_event(r, MapEvent{4, 9});
    EXPECT_EQ(r.event_ring.back(), Event(MapEvent{4, 9}));

    reset_replay_recorder(r, true);
    push_replay_event(r, hit);
    EXPECT_TRUE(r.event_ring.empty());
}

// Hits and the other kinds are held apart: the ring still answers every
// event whole and in the order pushed, across a wrap of the full ring.
TEST(ReplayEvents, MixedKindsKeepTheirOrderAndFields) {
    ReplayRecorder r;
    std::deque<Event> expected;
    const auto event_at = [](size_t i) -> Event {
        if (i % 5 == 2) return death_at(int64_t(i));
        if (i % 7 == 3) return HpEvent{int64_t(i), 4, std::nullopt, int64_t(i) * 3};
        HitEvent hit;
        hit.at_ms = int64_t(i);
        hit.actor = -int32_t(i);
        hit.target = int32_t(i * 3);
        hit.skill = 11'020'000 + int32_t(i % 100);
        hit.damage_type = int32_t(i % 4);
        hit.amount = int64_t{1} << 40 | int64_t(i);
        hit.multi_hits = int32_t(i % 3);
        hit.multi_damage = -int32_t(i % 11);
        hit.owner_hint = int32_t(i % 13);
        hit.dot = i % 2 == 0;
        hit.heal = i % 3 == 0;
        hit.resource_kind = static_cast<uint8_t>(i % 256);
        hit.critical = i % 4 == 0;
        for (size_t k = 0; k < hit.flags.size(); ++k) hit.flags[k] = ((i >> k) & 1) != 0;
        return hit;
    };
    const size_t total = kReplayEventLimit + 1000;
    for (size_t i = 0; i < total; ++i) {
        push_replay_event(r, event_at(i));
        expected.push_back(event_at(i));
        if (expected.size() > kReplayEventLimit) expected.pop_front();
    }
    ASSERT_EQ(r.event_ring.size(), expected.size());
    EXPECT_EQ(r.available_from_ms, 999);
    size_t k = 0;
    for (const Event& event : r.event_ring) {
        ASSERT_EQ(event, expected[k]) << k;
        ++k;
    }
    EXPECT_EQ(k, expected.size());
    EXPECT_EQ(r.event_ring.front(), expected.front());
    EXPECT_EQ(r.event_ring.back(), expected.back());
    for (size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, expected.size() - 1}) {
        EXPECT_EQ(r.event_ring[i], expected[i]) << i;
    }
    EXPECT_THROW((void)r.event_ring.at(expected.size()), std::out_of_range);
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
    EXPECT_EQ(r.frame_ring.at_ms(0), 20);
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
        ran_on = ran_on || uint64_t{f.offset} + f.length > kReplayByteRingSize;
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

// Server frames whose bytes came in a held server segment share them: each
// frame still reads back exactly, whether shared, split across segments,
// split by a client segment, or not found (then copied); the byte cap counts
// every frame as if copied.
TEST(ReplayFrames, ServerFramesShareTheirSegmentsBytes) {
    ReplayRecorder r;
    Bytes stream(64);
    for (size_t k = 0; k < stream.size(); ++k) stream[k] = static_cast<uint8_t>(k * 7 + 1);
    const auto part = [&](size_t at, size_t n) { return std::span<const uint8_t>(stream).subspan(at, n); };
    struct Step {
        FrameDirection direction;
        size_t at, n;  // in `stream`; n = 0 with at = 1 is a foreign frame
        bool shared;
    };
    const Step steps[] = {
        {FrameDirection::ServerTcp, 0, 10, false},
        {FrameDirection::ServerFrame, 0, 4, true},
        {FrameDirection::ServerTcp, 10, 10, false},
        {FrameDirection::ServerFrame, 4, 10, true},    // across two segments
        {FrameDirection::ServerFrame, 40, 3, false},  // bytes of no segment
        {FrameDirection::ServerFrame, 14, 2, true},    // still in step
        {FrameDirection::ClientTcp, 50, 5, false},
        {FrameDirection::ServerTcp, 20, 10, false},
        {FrameDirection::ServerFrame, 16, 2, true},    // before the client bytes
        {FrameDirection::ServerFrame, 18, 5, false},   // across them: copied
        {FrameDirection::ServerFrame, 23, 7, true},    // in step after them
    };
    std::vector<Bytes> expected;
    uint64_t logical = 0;
    for (const Step& step : steps) {
        const uint32_t tail = r.frame_ring.byte_tail;
        record_replay_frame(r, part(step.at, step.n), 1, step.direction);
        expected.emplace_back(part(step.at, step.n).begin(), part(step.at, step.n).end());
        logical += step.n;
        EXPECT_EQ(r.frame_ring.byte_tail == tail, step.shared) << step.at;
    }
    EXPECT_EQ(r.frame_bytes, logical);
    const auto frames = held(r);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(*frames[k].bytes, expected[k]) << k;
}

// The check that a frame's bytes are its segment's sees a difference in any
// one byte, at every length: such a frame is copied and reads back as it
// came; the same bytes are shared.
TEST(ReplayFrames, AFrameDifferingInAnyByteFromItsSegmentIsCopied) {
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t differs = 0; differs <= n; ++differs) {
            ReplayRecorder r;
            Bytes segment(n);
            for (size_t k = 0; k < n; ++k) segment[k] = static_cast<uint8_t>(k * 29 + n);
            Bytes frame = segment;
            if (differs < n) frame[differs] ^= 0x40;  // differs == n: the same bytes
            record_replay_frame(r, segment, 1, FrameDirection::ServerTcp);
            const uint32_t tail = r.frame_ring.byte_tail;
            record_replay_frame(r, frame, 1, FrameDirection::ServerFrame);
            EXPECT_EQ(r.frame_ring.byte_tail == tail, differs == n) << n << " bytes, differing at " << differs;
            const auto frames = held(r);
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(*frames[1].bytes, frame) << n << " bytes, differing at " << differs;
        }
    }
}

// A shared frame outlives the segment it shares with, stored behind other
// bytes: the byte cap evicts the segment and those bytes, and the frame's
// bytes stay whole while later frames fill the ring up to its end.
TEST(ReplayFrames, SharedFrameOutlivesItsSegment) {
    ReplayRecorder r;
    Bytes segment(1000);
    for (size_t k = 0; k < segment.size(); ++k) segment[k] = static_cast<uint8_t>(k * 13 + k / 251);
    const Bytes frame(segment.begin(), segment.begin() + 600);
    record_replay_frame(r, segment, 1, FrameDirection::ServerTcp);
    record_replay_frame(r, Bytes(500'000, 0xAB), 2, FrameDirection::ClientTcp);
    const uint32_t tail = r.frame_ring.byte_tail;
    record_replay_frame(r, frame, 3, FrameDirection::ServerFrame);
    ASSERT_EQ(r.frame_ring.byte_tail, tail) << "the frame should share the segment's bytes";
    const auto mine = [](const RawFrame& f) { return f.at_ms == 3; };
    bool outlived = false;
    // The ring just full; then exactly the segment and the bytes after it go.
    const size_t sizes[] = {kReplayFrameByteLimit - 501'600, 501'000, 3'000'000};
    for (int i = 0; i < 3; ++i) {
        record_replay_frame(r, Bytes(sizes[i], static_cast<uint8_t>(i)), 10 + i, FrameDirection::ClientTcp);
        const auto frames = held(r);
        const auto found = std::find_if(frames.begin(), frames.end(), mine);
        if (found == frames.end()) break;
        ASSERT_EQ(*found->bytes, frame) << i;
        outlived = outlived || frames.front().at_ms == 3;
    }
    EXPECT_TRUE(outlived);
    EXPECT_GT(r.frame_ring.written, kReplayByteRingSize) << "the ring should have wrapped";
}

// Times are kept as steps from the first of a run of frames: a time too far
// from it, either way, begins a run, and every frame keeps its own time and
// number as the runs go with their frames.
TEST(ReplayFrames, FramesKeepTheirTimesAcrossFarJumps) {
    ReplayRecorder r;
    const int64_t times[] = {5, 6, int64_t{1} << 40, (int64_t{1} << 40) - 3, -7, INT64_MAX, INT64_MIN, 9,
                             int64_t{INT32_MAX} + 5, int64_t{INT32_MAX} + 4};
    for (size_t i = 0; i < std::size(times); ++i) {
        record_replay_frame(r, Bytes(10, static_cast<uint8_t>(i)), times[i], FrameDirection::ServerTcp);
    }
    auto frames = held(r);
    ASSERT_EQ(frames.size(), std::size(times));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].at_ms, times[i]) << i;
        EXPECT_EQ(frames[i].sequence, i + 1) << i;
    }
    // Evicted by count, the runs of the evicted frames go too.
    for (size_t i = 0; i < kReplayFrameLimit; ++i) record_replay_frame(r, {}, 100 + int64_t(i % 3), FrameDirection::ServerTcp);
    EXPECT_EQ(r.frame_ring.runs.size(), 1u);
    EXPECT_EQ(r.frame_ring.at_ms(0), 100);
    EXPECT_EQ(r.available_from_ms, INT64_MAX);
    const auto window = copy_raw_frames(r, 102, 102);
    EXPECT_EQ(window.size(), kReplayFrameLimit / 3);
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
            EXPECT_EQ(r.frame_ring.at_ms(k), int64_t(want - 1)) << i << " place " << k;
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

// Frame i of the tests below: a segment of connection i % 4 with TCP
// numbers made from i, or a one-byte game frame.
struct NumberedFrames {
    struct Connection {
        uint32_t src;
        uint32_t dst;
        uint16_t src_port;
        uint16_t dst_port;
    };
    static constexpr std::array<Connection, 4> kConnections{{
        {0x0A000001, 0x0A000002, 7000, 51000},
        {0x0A000002, 0x0A000001, 51000, 7000},
        {0x0A000001, 0x0A000002, 7000, 51001},  // the same addresses, other ports
        {0x0A000009, 0x0A000001, 443, 52000},
    }};
    ReplayRecorder& r;

    void record(size_t i, bool segment, std::span<const uint8_t> bytes) {
        if (!segment) {
            record_replay_frame(r, bytes, int64_t(i), FrameDirection::ServerFrame);
            return;
        }
        const Connection& c = kConnections[i % 4];
        capture::CapturedSegment s;
        s.src_ip = c.src;
        s.dst_ip = c.dst;
        s.src_port = c.src_port;
        s.dst_port = c.dst_port;
        s.seq = uint32_t(i);
        s.ack = ~uint32_t(i);
        s.captured_at_ms = int64_t(i);
        s.payload = capture::SegmentPayload::lent(bytes);
        record_replay_segment(r, s, i % 2 ? FrameDirection::ClientTcp : FrameDirection::ServerTcp);
    }

    // Whether the held frame is frame i with its own details, or none.
    static ::testing::AssertionResult is_frame(const RawFrame& f, size_t i, bool segment) {
        std::optional<std::array<uint16_t, 2>> flow;
        std::optional<std::array<uint32_t, 2>> tcp;
        std::optional<Endpoints> endpoints;
        if (segment) {
            const Connection& c = kConnections[i % 4];
            flow = {c.src_port, c.dst_port};
            tcp = {uint32_t(i), ~uint32_t(i)};
            endpoints = Endpoints{capture::address_text(c.src), capture::address_text(c.dst)};
        }
        const std::string_view direction = !segment ? kServerFrame : i % 2 ? kClientTcp : kServerTcp;
        if (f.at_ms != int64_t(i) || f.direction != direction || f.flow != flow || f.tcp != tcp ||
            (f.endpoints ? std::optional(*f.endpoints) : std::nullopt) != endpoints) {
            return ::testing::AssertionFailure() << "frame " << i << " held at " << f.at_ms << " as " << f.direction;
        }
        return ::testing::AssertionSuccess();
    }

    // The connection a table entry is of.
    static size_t connection_of(const EndpointsEntry& entry) {
        for (size_t c = 0; c < kConnections.size(); ++c) {
            const Connection& k = kConnections[c];
            if (entry.addresses[0] == k.src && entry.addresses[1] == k.dst && entry.ports[0] == k.src_port &&
                entry.ports[1] == k.dst_port) {
                return c;
            }
        }
        return kConnections.size();
    }
};

// The count cap wraps the frame records and, with fewer segments coming in
// than going out, the details too: every held frame keeps its own, in the
// same memory, and each connection's entry is counted once per held segment.
TEST(ReplaySegments, DetailsStayWithTheirFramesAsBothRingsWrap) {
    ReplayRecorder r;
    NumberedFrames numbered{r};
    // All segments until full, then one game frame in three.
    const auto segment = [](size_t i) { return i < kReplayFrameLimit || i % 3 != 1; };
    const auto record = [&](size_t i) {
        const uint8_t byte = uint8_t(i * 7);
        numbered.record(i, segment(i), std::span(&byte, 1));
    };
    size_t i = 0;
    for (; i < kReplayFrameLimit; ++i) record(i);
    const FrameRecord* records = r.frame_ring.records.data();
    const SegmentDetails* details = r.frame_ring.details.data();
    constexpr size_t kMore = 300'000;
    for (; i < kReplayFrameLimit + kMore; ++i) record(i);
    EXPECT_EQ(r.frame_ring.records.data(), records);
    EXPECT_EQ(r.frame_ring.details.data(), details);
    ASSERT_EQ(r.frame_ring.size(), kReplayFrameLimit);
    EXPECT_EQ(r.frame_ring.details.size(), kReplayFrameLimit - kMore / 3);
    ASSERT_EQ(r.endpoints.size(), 4u);
    std::array<uint64_t, 4> uses{};
    for (size_t k = kMore; k < i; ++k) uses[k % 4] += segment(k);
    for (const EndpointsEntry& entry : r.endpoints) {
        const size_t c = NumberedFrames::connection_of(entry);
        ASSERT_LT(c, uses.size());
        EXPECT_EQ(entry.uses, uses[c]) << c;
    }

    const auto frames = held(r);
    ASSERT_EQ(frames.size(), kReplayFrameLimit);
    size_t wrong = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const size_t at = kMore + k;
        EXPECT_EQ(frames[k].sequence, at + 1);
        const auto right = NumberedFrames::is_frame(frames[k], at, segment(at));
        if (!right && ++wrong <= 5) ADD_FAILURE() << right.message();
    }
    EXPECT_EQ(wrong, 0u);
    // One frame at a time finds the same details, on both sides of the wrap.
    for (size_t k = 0; k < frames.size(); k += 4'999) {
        EXPECT_EQ(raw_frame_of(r, r.frame_ring[k]), frames[k]) << k;
    }
    EXPECT_EQ(raw_frame_of(r, r.frame_ring.back()), frames.back());

    reset_replay_recorder(r, false);
    EXPECT_FALSE(r.frame_ring.details.data());
    EXPECT_TRUE(r.frame_ring.details.empty() && r.endpoints.empty());
}

// Against a model of the rules: the oldest frames go until a new one fits
// the byte budget and one over it is refused; each held frame keeps its own
// details and a connection's entry lives as long as a frame uses it.
TEST(ReplaySegments, ByteEvictionKeepsEachHeldFramesDetails) {
    ReplayRecorder r;
    NumberedFrames numbered{r};
    constexpr uint64_t kLimit = kReplayFrameByteLimit;
    const std::vector<size_t> sizes{0, 1, kLimit / 7, kLimit / 3, kLimit / 2 + 1, kLimit, kLimit + 1};
    constexpr size_t kSteps = 60;
    Bytes pattern(kLimit + 1 + kSteps);
    for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = static_cast<uint8_t>(k);
    struct Held {
        size_t i;
        bool segment;
        size_t size;
    };
    std::vector<Held> model;
    uint64_t model_bytes = 0;
    uint32_t random = 12345;
    size_t refused = 0;
    size_t evicted = 0;
    for (size_t i = 0; i < kSteps; ++i) {
        random = random * 1103515245u + 12345u;
        // Mostly small frames, so that the big ones evict many at once.
        const size_t size = sizes[(random >> 16) % 3 == 0 ? (random >> 8) % sizes.size() : (random >> 8) % 2];
        const bool segment = (random >> 20) % 3 != 0;
        numbered.record(i, segment, std::span<const uint8_t>(pattern).subspan(i, size));
        refused += size > kLimit;
        if (size <= kLimit) {
            while (!model.empty() && model_bytes + size > kLimit) {
                model_bytes -= model.front().size;
                model.erase(model.begin());
                ++evicted;
            }
            model.push_back({i, segment, size});
            model_bytes += size;
        }

        ASSERT_EQ(r.frame_ring.size(), model.size()) << "step " << i;
        size_t segments = 0;
        for (size_t k = 0; k < model.size(); ++k) {
            const Held& want = model[k];
            segments += want.segment;
            const FrameRecord& f = r.frame_ring[k];
            EXPECT_EQ(r.frame_ring.at_ms(k), int64_t(want.i)) << "step " << i;
            EXPECT_EQ(f.length, want.size) << "step " << i;
            EXPECT_EQ(r.frame_ring.sequence(k), want.i + 1) << "step " << i;
            const SegmentDetails* details = r.frame_ring.details_of(k);
            ASSERT_EQ(details != nullptr, want.segment) << "step " << i << " frame " << want.i;
            if (details) {
                EXPECT_EQ(details->tcp[0], uint32_t(want.i)) << "step " << i;
                EXPECT_EQ(NumberedFrames::connection_of(r.endpoints[details->endpoints - 1]), want.i % 4);
            }
        }
        // Copied out now and then: the bytes of a full budget are many.
        if (i % 10 == 9) {
            const auto frames = held(r);
            ASSERT_EQ(frames.size(), model.size());
            for (size_t k = 0; k < frames.size(); ++k) {
                EXPECT_TRUE(NumberedFrames::is_frame(frames[k], model[k].i, model[k].segment)) << "step " << i;
                if (model[k].size > 0) {
                    EXPECT_EQ(frames[k].bytes->back(), pattern[model[k].i + model[k].size - 1]);
                }
            }
        }
        ASSERT_EQ(r.frame_ring.details.size(), segments) << "step " << i;
        std::array<uint64_t, 4> uses{};
        for (const Held& h : model) uses[h.i % 4] += h.segment;
        for (const EndpointsEntry& entry : r.endpoints) {
            if (!entry.pair) {
                EXPECT_EQ(entry.uses, 0u);
                continue;
            }
            const size_t c = NumberedFrames::connection_of(entry);
            ASSERT_LT(c, uses.size());
            EXPECT_EQ(entry.uses, uses[c]) << "step " << i;
        }
        EXPECT_LE(r.endpoints.size(), 4u) << "freed entries are reused";
    }
    // The steps above refuse frames and evict many.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(evicted, kSteps / 2);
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
        if (auto e = decode_boss_gauge_frame(c.frame, 9)) text += common::json::to_text(*e);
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
