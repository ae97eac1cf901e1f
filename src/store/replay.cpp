/*
 * Keeps two independent bounded queues in the recorder, one of events and one of raw frames, each
 * dropping from the front to admit new entries. Captured segments go through the frame path.
 */
#include "store/replay.h"

#include <algorithm>

#include "capture/captured_segment.h"

namespace store {

int64_t event_time_ms(const Event& event) {
    // Each alternative of Event must have an at_ms member, or this generic visitor does not
    // compile.
    return std::visit([](const auto& e) { return e.at_ms; }, event);
}

void push_replay_event(ReplayRecorder& recorder, Event event) {
    if (!recorder.recording) return;
    if (recorder.events.size() >= kReplayEventLimit) {
        // Read before the pop destroys the event; the max keeps the mark from moving back when
        // events arrive out of time order.
        recorder.first_available_ms = std::max(recorder.first_available_ms, event_time_ms(recorder.events.front()));
        recorder.events.pop_front();
    }
    recorder.events.push_back(std::move(event));
}

void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t /*at_ms*/,
                         std::string_view /*direction*/) {
    if (!recorder.recording || bytes.size() > kReplayFrameByteLimit) return;
    // With 100,663,000 bytes held, a 500-byte frame evicts until at most 100,662,796 remain.
    while (!recorder.frames.empty() && (recorder.frames.size() >= kReplayFrameLimit ||
                                        recorder.frame_bytes + bytes.size() > kReplayFrameByteLimit)) {
        // Subtracted while the front frame still exists, so frame_bytes stays the sum of the sizes
        // held.
        recorder.frame_bytes -= recorder.frames.front().size();
        recorder.frames.pop_front();
    }
    recorder.frames.emplace_back(bytes.begin(), bytes.end());
    recorder.frame_bytes += bytes.size();
}

void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           std::string_view direction) {
    record_replay_frame(recorder, segment.payload, segment.captured_at_ms, direction);
}

}  // namespace store
