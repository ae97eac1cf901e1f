/*
 * Checks how `align_segments` turns TCP segments in arbitrary arrival order back into one
 * continuous byte stream. The tests cut a known byte sequence into pieces, feed each under its
 * sequence number, and let `take` glue the released chunks into a `Released`, which is then
 * compared with the source. Gaps, reset offsets and the aligner's own buffer counters show when a
 * hole was declared instead of filled. Time is passed in as an offset from `t0`, so the
 * three-second limit is tested without sleeping.
 */
#include "stream/packet_alignmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "clock_support.h"

namespace stream {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

using testing::t0;

// The bytes come from a seeded generator, so equal arguments give equal bytes and a failure can be
// repeated. Varied content makes a swapped, lost or repeated piece show up in a comparison, which
// a constant fill would hide.
Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    std::mt19937 rng(seed);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The result is a view into `bytes`, so the source must outlive it; the tests keep the stream in a
// local for that reason.
ByteView slice(const Bytes& bytes, size_t offset, size_t length) { return ByteView(bytes).subspan(offset, length); }

// What an aligner released, glued together.
struct Released {
    Bytes bytes;
    std::vector<SequenceGap> gaps;
    std::vector<size_t> reset_at;  // offsets in `bytes` where a reset chunk began
    size_t chunks = 0;
};

// Adds to `out` across calls but returns only this call's chunk count, so a test can check both
// the whole stream and what a single segment released.
size_t take(Released& out, const std::vector<AlignedChunk>& chunks) {
    for (const auto& chunk : chunks) {
        if (chunk.gap) out.gaps.push_back(*chunk.gap);
        // This must run before the insert below: the current size is then the offset of the
        // chunk's first byte, as in 100 for a reset chunk that follows 100 released bytes.
        if (chunk.reset) out.reset_at.push_back(out.bytes.size());
        const ByteView b = chunk.bytes();
        out.bytes.insert(out.bytes.end(), b.begin(), b.end());
        ++out.chunks;
    }
    return chunks.size();
}

// `offset` counts from the start of the test stream, not from a sequence number, and `at_ms` from
// `t0`. The same piece can therefore be replayed from any first sequence number.
struct Piece {
    size_t offset;
    size_t length;
    int at_ms = 0;
};

// Each case covers all 600 bytes, so whatever the order, duplication or overlap, the output must
// equal the stream with no gap, no reset and nothing left buffered.
TEST(PacketAlignmenter, ReordersWithoutLoss) {
    const Bytes stream = pattern(600);
    struct Case {
        const char* name;
        uint32_t first_seq;
        std::vector<Piece> pieces;
    };
    // In "overlap arriving before the hole closes", 0-99 is released and 300-599 waits. The piece
    // 50-349 then loses its first 50 bytes as old, and the waiting one loses 300-349, already
    // delivered by then. In the wrap cases sequence number 0 falls inside the stream: at offset
    // 256 for 0xFFFFFF00 and at offset 64 for 0xFFFFFFC0.
    const std::vector<Case> cases = {
        {"in order", 1000, {{0, 100}, {100, 100}, {200, 100}, {300, 100}, {400, 100}, {500, 100}}},
        {"reversed after the first", 1000, {{0, 100}, {500, 100}, {400, 100}, {300, 100}, {200, 100}, {100, 100}}},
        {"every segment twice", 1000,
         {{0, 100}, {0, 100}, {200, 200}, {100, 100}, {200, 200}, {100, 100}, {400, 200}, {400, 200}}},
        {"overlapping retransmissions", 1000, {{0, 150}, {100, 150}, {200, 200}, {350, 250}, {0, 600}}},
        {"overlap arriving before the hole closes", 1000, {{0, 100}, {300, 300}, {50, 300}}},
        {"shorter then longer at one number", 1000, {{0, 100}, {300, 50}, {300, 300}, {100, 200}}},
        {"wrapping past 2^32 in order", 0xFFFF'FF00, {{0, 200}, {200, 200}, {400, 200}}},
        {"wrapping past 2^32 shuffled", 0xFFFF'FFC0, {{0, 10}, {400, 200}, {64, 36}, {100, 300}, {10, 54}}},
        {"a hole filled just before 3 s", 1000, {{0, 100}, {200, 400, 1000}, {100, 100, 2999}}},
    };
    for (const auto& c : cases) {
        PacketAlignmenter aligner;
        Released out;
        for (const auto& p : c.pieces) {
            // The cast reduces the sum modulo 2^32, as TCP numbers do: 0xFFFFFFC0 plus offset 64
            // becomes 0.
            take(out, align_segments(aligner, static_cast<uint32_t>(c.first_seq + p.offset),
                                     slice(stream, p.offset, p.length), t0 + milliseconds(p.at_ms)));
        }
        EXPECT_EQ(out.bytes, stream) << c.name;
        EXPECT_TRUE(out.gaps.empty()) << c.name;
        EXPECT_TRUE(out.reset_at.empty()) << c.name;
        EXPECT_TRUE(aligner.buffered.empty()) << c.name;
        EXPECT_EQ(aligner.buffered_bytes, 0u) << c.name;
        // Buffers can be empty while the position is wrong, so the next expected number is checked
        // too; it also has to wrap.
        EXPECT_EQ(aligner.next(), static_cast<uint32_t>(c.first_seq + 600)) << c.name;
    }
}

TEST(PacketAlignmenter, HoldsBackUntilTheHoleIsFilled) {
    const Bytes stream = pattern(300);
    PacketAlignmenter aligner;
    Released out;
    EXPECT_EQ(take(out, align_segments(aligner, 1000, slice(stream, 0, 100), t0)), 1u);
    EXPECT_EQ(take(out, align_segments(aligner, 1200, slice(stream, 200, 100), t0)), 0u);
    EXPECT_EQ(aligner.buffered_bytes, 100u);
    // Two chunks come out of one call: the segment that fills 1100-1199, then the one held at
    // 1200.
    EXPECT_EQ(take(out, align_segments(aligner, 1100, slice(stream, 100, 100), t0)), 2u);
    EXPECT_EQ(out.bytes, stream);

    // A retransmission of what was released adds only what is new.
    EXPECT_EQ(take(out, align_segments(aligner, 1000, slice(stream, 0, 300), t0)), 0u);
    EXPECT_EQ(out.bytes, stream);
    EXPECT_EQ(aligner.next(), 1300u);
    // Empty payloads change nothing, not even on a fresh aligner.
    PacketAlignmenter fresh;
    EXPECT_TRUE(align_segments(fresh, 5, {}, t0).empty());
    // An empty payload must not anchor the aligner at number 5, or the first real segment would be
    // judged against a position that no data ever set.
    EXPECT_FALSE(fresh.started);
    EXPECT_FALSE(fresh.wait_clock);
}

// Calls `insert_segment` directly, which buffers without releasing, so the replacement rule can be
// seen on its own.
TEST(PacketAlignmenter, InsertKeepsTheLongestPayloadAtANumber) {
    PacketAlignmenter aligner;
    align_segments(aligner, 1000, Bytes(10, 1), t0);  // starts it at 1000, next 1010
    insert_segment(aligner, 2000, Bytes(50, 2));
    insert_segment(aligner, 2000, Bytes(50, 3));  // same length: the first stays
    insert_segment(aligner, 2000, Bytes(20, 4));  // shorter: ignored
    EXPECT_EQ(aligner.buffered_bytes, 50u);
    EXPECT_EQ(aligner.buffered.begin()->second, Bytes(50, 2));
    insert_segment(aligner, 2000, Bytes(80, 5));  // longer: replaces
    insert_segment(aligner, 2010, Bytes(5, 6));   // overlapping elsewhere: kept as well
    EXPECT_EQ(aligner.buffered.size(), 2u);
    // Overlap between different start numbers is not merged: 2010-2014 lies inside 2000-2079, yet
    // the count is 80 + 5 = 85. Replacing the 50-byte payload also has to take its old length out
    // of the total.
    EXPECT_EQ(aligner.buffered_bytes, 85u);
    EXPECT_EQ(aligner.buffered.begin()->second, Bytes(80, 5));
}

TEST(PacketAlignmenter, DeclaresAHoleAfterThreeSecondsOnce) {
    const Bytes stream = pattern(500);
    PacketAlignmenter aligner;
    Released out;
    // This release at `t0` starts the wait. The hole only becomes visible at 1000 ms, but its
    // three seconds still run from here.
    take(out, align_segments(aligner, 1000, slice(stream, 0, 100), t0));
    take(out, align_segments(aligner, 1200, slice(stream, 200, 100), t0 + milliseconds(1000)));
    // Whole seconds since the last release: 2.999 s is still "2".
    EXPECT_EQ(take(out, align_segments(aligner, 1300, slice(stream, 300, 50), t0 + milliseconds(2999))), 0u);
    EXPECT_EQ(take(out, align_segments(aligner, 1350, slice(stream, 350, 50), t0 + milliseconds(3000))), 3u);

    ASSERT_EQ(out.gaps.size(), 1u);
    // In order: 100 bytes missing, 3000 ms waited, 3 segments holding 100 + 50 + 50 = 200 bytes,
    // 1100 expected, 1200 resumed. The segment that triggers the declaration is already counted
    // among the three.
    EXPECT_EQ(out.gaps[0], (SequenceGap{100, 3000.0, 3, 200, 1100, 1200}));
    EXPECT_EQ(out.reset_at, std::vector<size_t>{100});  // only the first chunk after the hole
    Bytes expected(stream.begin(), stream.begin() + 100);
    expected.insert(expected.end(), stream.begin() + 200, stream.begin() + 400);
    EXPECT_EQ(out.bytes, expected);

    // The missing piece arrives late: it is old now and changes nothing.
    EXPECT_EQ(take(out, align_segments(aligner, 1100, slice(stream, 100, 100), t0 + milliseconds(3100))), 0u);
    // The position stays past the declared hole; moving back to 1100 would deliver bytes out of
    // order behind those already released.
    EXPECT_EQ(aligner.next(), 1400u);
    EXPECT_TRUE(aligner.buffered.empty());
    take(out, align_segments(aligner, 1400, slice(stream, 400, 100), t0 + milliseconds(3200)));
    expected.insert(expected.end(), stream.begin() + 400, stream.end());
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(out.gaps.size(), 1u);
    EXPECT_EQ(out.reset_at.size(), 1u);
}

TEST(PacketAlignmenter, BuffersBeyondTheirBoundsDeclareTheHoleAtOnce) {
    struct Case {
        const char* name;
        size_t segments;
        size_t length;
        bool declared;
    };
    // Both limits are inclusive, so each pair sits on a bound and one past it. For bytes, 2 x
    // 4,194,304 = 8,388,608 still waits, while 3 x 2,796,203 = 8,388,609 does not.
    const std::vector<Case> cases = {
        {"4096 payloads wait", 4096, 1, false},
        {"4097 payloads", 4097, 1, true},
        {"8,388,608 bytes wait", 2, 4'194'304, false},
        {"8,388,609 bytes", 3, 2'796'203, true},
    };
    for (const auto& c : cases) {
        PacketAlignmenter aligner;
        // Its output is deliberately not collected, so `out` holds only what was waiting behind
        // the hole and its size can be compared with segments times length.
        align_segments(aligner, 0, Bytes(100, 0), t0);
        const Bytes payload(c.length, 7);
        Released out;
        uint32_t seq = 101;  // one byte missing at 100
        for (size_t i = 0; i < c.segments; ++i) {
            // Every call uses `t0`, so no time passes and only the buffer bounds can declare the
            // hole. That is why the reported wait is 0.
            take(out, align_segments(aligner, seq, payload, t0));
            seq += static_cast<uint32_t>(c.length);
        }
        EXPECT_EQ(out.gaps.size(), c.declared ? 1u : 0u) << c.name;
        if (c.declared) {
            EXPECT_EQ(out.gaps[0].missing_bytes, 1u) << c.name;
            EXPECT_EQ(out.gaps[0].buffered_segments, c.segments) << c.name;
            EXPECT_EQ(out.gaps[0].waited_ms, 0.0) << c.name;
            EXPECT_EQ(out.bytes.size(), c.segments * c.length) << c.name;
        }
    }
}

TEST(PacketAlignmenter, WaitIsMeasuredFromTheLastRelease) {
    PacketAlignmenter aligner;
    Released out;
    // The release that sets the clock; the later segment finds 5000 ms already elapsed and is let
    // through in the same call that reveals the hole.
    take(out, align_segments(aligner, 1000, Bytes(100, 1), t0));
    // Five silent seconds, then a segment that leaves a hole in front of it.
    take(out, align_segments(aligner, 1200, Bytes(100, 2), t0 + milliseconds(5000)));
    ASSERT_EQ(out.gaps.size(), 1u);
    EXPECT_EQ(out.gaps[0].missing_bytes, 100u);
    EXPECT_DOUBLE_EQ(out.gaps[0].waited_ms, 5000.0);
    EXPECT_EQ(out.bytes.size(), 200u);
}

TEST(PacketAlignmenter, HoleAcrossTheWrapCountsModulo2To32) {
    PacketAlignmenter aligner;
    Released out;
    take(out, align_segments(aligner, 0xFFFF'FFC0, Bytes(32, 1), t0));
    take(out, align_segments(aligner, 0x10, Bytes(16, 2), t0 + milliseconds(3000)));
    ASSERT_EQ(out.gaps.size(), 1u);
    EXPECT_EQ(out.gaps[0].expected, 0xFFFF'FFE0u);
    EXPECT_EQ(out.gaps[0].resumed, 0x10u);
    // The distance from 0xFFFFFFE0 to 0x10 is 0x20 up to the wrap plus 0x10 after it, 0x30 in all.
    // A plain signed or widened subtraction would go negative here.
    EXPECT_EQ(out.gaps[0].missing_bytes, 0x30u);
    EXPECT_EQ(aligner.next(), 0x20u);
}

// Old data alone after a long silence must not be taken for a hole: the
// expected number stays where it is and nothing is declared.
TEST(PacketAlignmenter, LateDuplicateAfterSilenceIsDropped) {
    const Bytes stream = pattern(150);
    PacketAlignmenter aligner;
    Released out;
    take(out, align_segments(aligner, 1000, slice(stream, 0, 100), t0));
    EXPECT_EQ(take(out, align_segments(aligner, 1000, slice(stream, 0, 100), t0 + milliseconds(3500))), 0u);
    // Numbers 900-999 end below the expected 1100, so this is old data too, though it was never
    // delivered under those numbers.
    EXPECT_EQ(take(out, align_segments(aligner, 900, slice(stream, 0, 100), t0 + milliseconds(9000))), 0u);
    EXPECT_TRUE(out.gaps.empty());
    EXPECT_EQ(aligner.next(), 1100u);
    EXPECT_TRUE(aligner.buffered.empty());
    EXPECT_EQ(take(out, align_segments(aligner, 1100, slice(stream, 100, 50), t0 + milliseconds(9100))), 1u);
    EXPECT_EQ(out.bytes, stream);
    EXPECT_TRUE(out.gaps.empty());
}

// One random stream cut into random segments, shuffled within a window, with
// duplicates and overlapping retransmissions, from a random first number:
// what comes out is the stream.
TEST(PacketAlignmenter, RandomCutsAndShufflesDeliverTheStream) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const Bytes stream = pattern(20'000 + rng() % 40'000, seed);
        // Every fourth seed starts within 30,000 of the top of the number range, so that a stream
        // of at least 20,000 bytes can wrap partway through.
        const uint32_t first = seed % 4 == 0 ? 0xFFFF'FFFFu - static_cast<uint32_t>(rng() % 30'000)
                                             : static_cast<uint32_t>(rng());
        std::vector<Piece> pieces;
        for (size_t at = 0; at < stream.size();) {
            const size_t length = std::min<size_t>(stream.size() - at, 1 + rng() % 1460);
            pieces.push_back({at, length});
            if (rng() % 10 == 0) pieces.push_back({at, length});  // duplicate
            if (rng() % 10 == 0 && at > 0) {
                const size_t back = std::min<size_t>(at, 1 + rng() % 500);
                // Starts `back` bytes early and ends halfway through the current piece, so it
                // never runs past the stream. With `at` 1000, `back` 200 and `length` 600 it
                // covers 800-1299.
                pieces.push_back({at - back, back + length / 2});  // overlapping retransmission
            }
            at += length;
        }
        // The first segment anchors the stream; the rest move within a window of 8.
        for (size_t i = 1; i < pieces.size(); ++i) {
            // The minimum keeps `j` inside the vector near the end. Starting at index 1 leaves the
            // piece at offset 0 in front, since the first number to arrive becomes the base.
            const size_t j = i + rng() % std::min<size_t>(8, pieces.size() - i);
            std::swap(pieces[i], pieces[j]);
        }
        PacketAlignmenter aligner;
        Released out;
        for (const auto& p : pieces) {
            take(out, align_segments(aligner, static_cast<uint32_t>(first + p.offset),
                                     slice(stream, p.offset, p.length), t0));
        }
        // Stops at the first failing seed and prints it, which is enough to rebuild the same
        // stream, cuts and order.
        ASSERT_EQ(out.bytes, stream) << "seed " << seed;
        EXPECT_TRUE(out.gaps.empty()) << "seed " << seed;
        EXPECT_TRUE(aligner.buffered.empty()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace stream
