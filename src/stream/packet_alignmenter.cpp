/*
 * Puts TCP segments back in order and hands them on as contiguous chunks. align_segments passes an
 * expected segment straight through when nothing is waiting; otherwise it buffers the bytes by
 * stream position and loops, releasing, trimming or waiting, and finally jumping over a hole. All
 * state lives in the caller's PacketAlignmenter, and nothing here locks it. The expected position
 * moves only forward, by the length released or across a declared gap.
 */
#include "stream/packet_alignmenter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace stream {
namespace {

constexpr int64_t kSequenceSpace = int64_t{1} << 32;
constexpr int64_t kHalfSequenceSpace = int64_t{1} << 31;

// Position of sequence number `s`: a number is before the expected one when
// their difference modulo 2^32 is above 2^31.
int64_t position_of(const PacketAlignmenter& aligner, uint32_t s) {
    // The unsigned subtraction wraps, so with 0xFFFFFFF0 expected, number 0x10 gives forward 32
    // and lands 32 bytes ahead. Number 0xFFFFFFE0 gives 2^32 - 16, above the half, and lands 16
    // bytes behind. A difference of exactly 2^31 counts as ahead.
    const int64_t forward = static_cast<int64_t>(static_cast<uint32_t>(s - aligner.next()));
    if (forward > kHalfSequenceSpace) return aligner.next_position - (kSequenceSpace - forward);
    return aligner.next_position + forward;
}

void insert_at(PacketAlignmenter& aligner, int64_t position, std::vector<uint8_t> bytes) {
    // A new position starts with an empty payload. For an occupied one the old size is subtracted
    // before the new size is added, which keeps buffered_bytes equal to the sum of the buffered
    // payload sizes.
    auto [it, inserted] = aligner.buffered.try_emplace(position);
    if (!inserted) {
        if (it->second.size() >= bytes.size()) return;  // duplicate or shorter retransmission
        aligner.buffered_bytes -= it->second.size();
    }
    aligner.buffered_bytes += bytes.size();
    it->second = std::move(bytes);
}

int64_t whole_seconds_since(std::optional<MonotonicInstant> clock, MonotonicInstant now) {
    // An unset clock, or an instant not later than it, counts as no wait. The cast below
    // truncates, so 2.999 s is still 2 and stays under a limit of 3.
    if (!clock || now <= *clock) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *clock).count();
}

double milliseconds_since(std::optional<MonotonicInstant> clock, MonotonicInstant now) {
    if (!clock || now <= *clock) return 0.0;
    return std::chrono::duration<double, std::milli>(now - *clock).count();
}

void release(PacketAlignmenter& aligner, std::vector<AlignedChunk>& out, std::vector<uint8_t> owned, ByteView borrowed,
             MonotonicInstant now) {
    // Callers fill either `owned` or `borrowed`, and the filled one sets how far the expected
    // position advances.
    const int64_t length = owned.empty() ? static_cast<int64_t>(borrowed.size()) : static_cast<int64_t>(owned.size());
    aligner.next_position += length;
    aligner.wait_clock = now;
    AlignedChunk chunk;
    // Taking the gap and the reset flag out of the aligner marks only the first chunk released
    // after a hole.
    chunk.gap = std::exchange(aligner.pending_gap, std::nullopt);
    chunk.reset = std::exchange(aligner.reset_pending, false);
    chunk.owned = std::move(owned);
    chunk.borrowed = borrowed;
    out.push_back(std::move(chunk));
}

// Drops every buffered payload that starts before the expected position;
// the one reaching furthest beyond it leaves its tail at that position.
// Answers whether a tail was kept.
bool trim_before_next(PacketAlignmenter& aligner) {
    const int64_t next = aligner.next_position;
    auto longest = aligner.buffered.end();
    int64_t longest_beyond = 0;
    auto it = aligner.buffered.begin();
    for (; it != aligner.buffered.end() && it->first < next; ++it) {
        const int64_t beyond = it->first + static_cast<int64_t>(it->second.size()) - next;
        // A payload ending exactly at the expected position has nothing beyond it and leaves no
        // tail. On a tie the one that starts earliest stays chosen.
        if (beyond > longest_beyond) {
            longest_beyond = beyond;
            longest = it;
        }
    }
    std::vector<uint8_t> tail;
    if (longest != aligner.buffered.end()) {
        // With 100 expected, 30 bytes at 80 reach 10 beyond and 15 bytes at 90 reach 5. The first
        // wins, its leading 20 bytes are skipped, and 10 bytes are stored at 100.
        const auto skip = static_cast<size_t>(next - longest->first);
        tail.assign(longest->second.begin() + static_cast<std::ptrdiff_t>(skip), longest->second.end());
    }
    // The tail is already a copy, so the old payloads can be uncounted and erased before it is
    // inserted and counted anew.
    for (auto drop = aligner.buffered.begin(); drop != it; ++drop) aligner.buffered_bytes -= drop->second.size();
    aligner.buffered.erase(aligner.buffered.begin(), it);
    if (tail.empty()) return false;
    insert_at(aligner, next, std::move(tail));
    return true;
}

}  // namespace

void insert_segment(PacketAlignmenter& aligner, uint32_t s, ByteView bytes) {
    insert_at(aligner, position_of(aligner, s), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<AlignedChunk> align_segments(PacketAlignmenter& aligner, uint32_t s, ByteView bytes,
                                         MonotonicInstant now) {
    std::vector<AlignedChunk> out;
    align_segments(aligner, s, bytes, now, out);
    return out;
}

void align_segments(PacketAlignmenter& aligner, uint32_t s, ByteView bytes, MonotonicInstant now,
                    std::vector<AlignedChunk>& out) {
    out.clear();
    if (bytes.empty()) return;
    if (!aligner.started) {
        aligner.started = true;
        // The low 32 bits become `s`, so the first segment is by definition the expected one and
        // is released at once.
        aligner.next_position = kSequenceSpace + s;
    }
    if (!aligner.wait_clock) aligner.wait_clock = now;

    // The common case: nothing waits and the segment is the expected one.
    if (aligner.buffered.empty() && position_of(aligner, s) == aligner.next_position) {
        // Nothing is copied here: the chunk views the caller's payload.
        release(aligner, out, {}, bytes, now);
        return;
    }

    insert_segment(aligner, s, bytes);
    // With 100 expected and 10 bytes waiting at 110, a 10-byte segment at 100 is buffered, then
    // released. The next pass finds 110, releases it too, and the expected position ends at 120.
    while (!aligner.buffered.empty()) {
        auto head = aligner.buffered.find(aligner.next_position);
        if (head != aligner.buffered.end()) {
            // The payload is moved out first because the erase destroys the map entry.
            std::vector<uint8_t> data = std::move(head->second);
            aligner.buffered.erase(head);
            aligner.buffered_bytes -= data.size();
            release(aligner, out, std::move(data), {}, now);
            continue;
        }
        // A kept tail now sits at the expected position, so the next pass releases it.
        if (trim_before_next(aligner)) continue;
        // Everything buffered was old data: keep the expected number and wait
        // for real data rather than declaring a gap towards nothing.
        if (aligner.buffered.empty()) break;

        // A hole in front of the expected number.
        const bool within_bounds = aligner.buffered.size() <= kAlignerMaxBufferedSegments &&
                                   aligner.buffered_bytes <= kAlignerMaxBufferedBytes;
        // Too many segments, too many bytes or too long a wait each end the waiting. This is
        // checked only when a segment with data comes in, so a silent stream declares no gap.
        if (within_bounds && whole_seconds_since(aligner.wait_clock, now) < kAlignerMaxWaitSeconds) break;

        const int64_t resumed = aligner.buffered.begin()->first;  // everything left lies after the hole
        // The gap is filled in before the position and clock change, since it reads both. With 100
        // expected and the first payload at 150, 50 bytes are missing. The next pass releases that
        // payload, and its chunk carries the gap.
        aligner.pending_gap = SequenceGap{
            static_cast<uint64_t>(resumed - aligner.next_position),
            milliseconds_since(aligner.wait_clock, now),
            aligner.buffered.size(),
            aligner.buffered_bytes,
            aligner.next(),
            static_cast<uint32_t>(resumed),
        };
        aligner.next_position = resumed;
        aligner.wait_clock = now;
        aligner.reset_pending = true;
    }
}

}  // namespace stream
