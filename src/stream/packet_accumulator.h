#pragma once
// Holds the ordered server-to-client bytes of one stream until the frame
// splitter can cut whole frames from its head. A head frame that stays
// incomplete for 3 s means the stream lost its frame boundary: bytes are then
// dropped one at a time until a frame is found again, unless a large bundle
// is visibly still arriving.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "stream/frame_decoder.h"

namespace stream {

inline constexpr size_t kAccumulatorReservedBytes = 65'536;
inline constexpr size_t kAccumulatorMaxBytes = 2'097'152;
inline constexpr int64_t kAccumulatorStallSeconds = 3;
inline constexpr int kAccumulatorResyncBudget = 256;
inline constexpr uint32_t kAccumulatorStallLineLimit = 8;

struct PacketAccumulator {
    PacketAccumulator() { buffer.reserve(kAccumulatorReservedBytes); }

    // Empties the buffer and forgets that the head frame was stalled.
    void clear() {
        buffer.clear();
        stall_start.reset();
        stall_start_capture_ms.reset();
    }

    std::optional<int64_t> latest_capture_ms;      // largest capture time seen
    std::optional<int64_t> stall_start_capture_ms;  // latest capture time when the head stalled
    std::vector<uint8_t> buffer;                    // bytes not yet consumed by the splitter
    std::optional<std::chrono::steady_clock::time_point> stall_start;
    uint32_t stall_lines = 0;  // "[STREAM_STALL]" lines written, at most 8
};

// Appends `bytes` and lets the splitter consume what it can. Answers true
// (progress) when the splitter consumed bytes at least once. The stall clock
// runs on the context's capture time when it has one, else on `now`. An
// empty splitter consumes nothing; an empty arrival check never holds.
bool accumulate_stream(PacketAccumulator& acc, ByteView bytes, DecodeState& ctx, const FrameSplitter& split,
                       const ArrivalCheck& still_arriving, std::chrono::steady_clock::time_point now);

}  // namespace stream
