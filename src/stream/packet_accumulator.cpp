#include "stream/packet_accumulator.h"

#include <algorithm>
#include <string>

#include "logging/logger.h"

namespace stream {
namespace {

constexpr const char* kPacketAccumulatorLog = "stream::packet_accumulator";
// Seconds with the fraction trimmed of trailing zeros: "3s", "3.5s".
std::string duration_debug_form(std::chrono::nanoseconds elapsed) {
    const int64_t ns = std::max<int64_t>(0, elapsed.count());
    std::string out = std::to_string(ns / 1'000'000'000);
    if (int64_t fraction = ns % 1'000'000'000; fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 9 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "s";
}

int64_t whole_seconds(std::chrono::nanoseconds elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Leaves in the buffer what a call has not consumed when it ends, on every
// path: the bytes split were either the buffer's own (the consumed prefix
// goes) or, when nothing was buffered, the caller's (the rest is kept).
class ConsumedPrefix {
public:
    ConsumedPrefix(std::vector<uint8_t>& buffer, ByteView bytes, bool lent)
        : buffer_(buffer), bytes_(bytes), lent_(lent) {}
    ~ConsumedPrefix() {
        if (lent_) {
            buffer_.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(count), bytes_.end());
        } else {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        }
    }
    ConsumedPrefix(const ConsumedPrefix&) = delete;
    ConsumedPrefix& operator=(const ConsumedPrefix&) = delete;

    size_t count = 0;

private:
    std::vector<uint8_t>& buffer_;
    ByteView bytes_;
    bool lent_;
};

}  // namespace

bool accumulate_stream(PacketAccumulator& acc, ByteView bytes, DecodeState& ctx, const FrameSplitter& split,
                       const ArrivalCheck& still_arriving, std::chrono::steady_clock::time_point now) {
    if (acc.buffer.size() > kAccumulatorMaxBytes) {
        LOG_ERROR(kPacketAccumulatorLog, "PacketAccumulator buffer exceeded limit, resetting");
        acc.buffer.clear();
    }
    // With nothing buffered the splitter reads the caller's bytes, and only
    // what it leaves is copied.
    const bool lent = acc.buffer.empty();
    if (!lent) acc.buffer.insert(acc.buffer.end(), bytes.begin(), bytes.end());
    const ByteView data = lent ? bytes : ByteView(acc.buffer);

    const bool by_capture_time = ctx.replay_now.has_value();
    if (by_capture_time) {
        acc.latest_capture_ms = acc.latest_capture_ms ? std::max(*acc.latest_capture_ms, *ctx.replay_now)
                                                       : *ctx.replay_now;
    }

    // Each chunk that extends an incomplete bundle restarts the stall clock.
    if (!bytes.empty() && !data.empty() && still_arriving && still_arriving(data)) {
        acc.stall_start.reset();
        acc.stall_start_capture_ms.reset();
    }

    // Captured bursts delivered late must not look like a stall of wall time,
    // so with capture times the stall is measured between them.
    auto stalled_for = [&]() -> std::chrono::nanoseconds {
        if (by_capture_time) {
            if (!acc.latest_capture_ms || !acc.stall_start_capture_ms) return {};
            return std::chrono::milliseconds(
                std::max<int64_t>(0, *acc.latest_capture_ms - *acc.stall_start_capture_ms));
        }
        if (!acc.stall_start || now <= *acc.stall_start) return {};
        return now - *acc.stall_start;
    };
    bool was_stalled = whole_seconds(stalled_for()) >= kAccumulatorStallSeconds;

    ConsumedPrefix consumed_prefix(acc.buffer, data, lent);
    size_t& head = consumed_prefix.count;
    int resyncs = 0;
    bool progress = false;
    while (head < data.size()) {
        const uint64_t bundles_before = ctx.useful_frames;
        const ByteView view = data.subspan(head);
        const uint64_t consumed = split ? split(ctx, view) : 0;
        if (consumed > 0) {
            head += static_cast<size_t>(std::min<uint64_t>(consumed, view.size()));
            progress = true;
            was_stalled = was_stalled && ctx.useful_frames <= bundles_before;
            if (!was_stalled) {
                acc.stall_start.reset();
                acc.stall_start_capture_ms.reset();
            }
            continue;
        }

        // The head frame is incomplete.
        if (!acc.stall_start) acc.stall_start = now;
        if (by_capture_time && !acc.stall_start_capture_ms) acc.stall_start_capture_ms = acc.latest_capture_ms;
        const std::chrono::nanoseconds elapsed = stalled_for();
        if (whole_seconds(elapsed) < kAccumulatorStallSeconds || resyncs >= kAccumulatorResyncBudget) return progress;

        if (acc.stall_lines < kAccumulatorStallLineLimit) {
            ++acc.stall_lines;
            LOG_DEBUG(kPacketAccumulatorLog,
                      "[STREAM_STALL] head frame incomplete for {} with {} bytes buffered — resyncing one byte",
                      duration_debug_form(elapsed), view.size());
        }
        ++head;
        ++resyncs;
        was_stalled = true;
    }
    acc.stall_start.reset();
    acc.stall_start_capture_ms.reset();
    return progress;
}

}  // namespace stream
