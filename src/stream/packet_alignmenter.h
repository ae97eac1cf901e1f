#pragma once
// Orders one direction of a TCP connection by sequence number: releases
// contiguous data in order, waits a bounded time for a missing piece, then
// declares a sequence gap and resumes after it.
//
// Sequence numbers are turned into 64-bit stream positions relative to the
// expected number before any arithmetic, so wrap-around past 2^32 and
// "before/after" are plain integer comparisons.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/byte_view.h"

namespace stream {

using common::ByteView;

using MonotonicInstant = std::chrono::steady_clock::time_point;

inline constexpr size_t kAlignerMaxBufferedSegments = 4'096;
inline constexpr uint64_t kAlignerMaxBufferedBytes = 8'388'608;
inline constexpr int64_t kAlignerMaxWaitSeconds = 3;

// Bytes that were waited for and never arrived.
struct SequenceGap {
    uint64_t missing_bytes = 0;  // resumed - expected, modulo 2^32
    double waited_ms = 0.0;      // from the wait clock to the declaration
    uint64_t buffered_segments = 0;
    uint64_t buffered_bytes = 0;
    uint32_t expected = 0;
    uint32_t resumed = 0;

    bool operator==(const SequenceGap&) const = default;
};

// One piece of in-order data. Its bytes either live in the chunk or view the
// payload handed to align_segments (when it could be released untouched):
// use chunks before that payload goes away.
struct AlignedChunk {
    std::optional<SequenceGap> gap;  // the gap that preceded these bytes
    bool reset = false;              // first chunk after a gap declaration
    std::vector<uint8_t> owned;
    ByteView borrowed;

    ByteView bytes() const { return owned.empty() ? borrowed : ByteView(owned); }
};

struct PacketAlignmenter {
    std::optional<SequenceGap> pending_gap;
    bool started = false;
    // Stream position of the expected sequence number; its low 32 bits are
    // the number itself. Starts at 2^32 so data up to 2^31 before it still
    // has a non-negative position.
    int64_t next_position = 0;
    // Set when absent and a segment arrives, renewed at every release and
    // gap declaration; the wait for a missing piece is measured from it.
    std::optional<MonotonicInstant> wait_clock;
    std::map<int64_t, std::vector<uint8_t>> buffered;  // by stream position
    uint64_t buffered_bytes = 0;
    bool reset_pending = false;

    uint32_t next() const { return static_cast<uint32_t>(next_position); }
};

// Buffers a payload at sequence number `s` (relative to the expected number).
// A payload already buffered there that is at least as long wins; a longer
// one replaces it. Overlaps that start elsewhere are resolved on release.
void insert_segment(PacketAlignmenter& aligner, uint32_t s, ByteView bytes);

// Takes one segment and answers what it releases, in order (possibly
// nothing). Data before the expected number is trimmed off, so duplicates and
// retransmissions never repeat bytes and never move the expected number back.
std::vector<AlignedChunk> align_segments(PacketAlignmenter& aligner, uint32_t s, ByteView bytes,
                                         MonotonicInstant now);
// The same into `out`, emptied first: a caller that keeps one vector
// allocates nothing per segment.
void align_segments(PacketAlignmenter& aligner, uint32_t s, ByteView bytes, MonotonicInstant now,
                    std::vector<AlignedChunk>& out);

}  // namespace stream
