/*
 * Appends events to a bounded queue while recording is on, dropping the oldest at the limit.
 */
#include "combat/replay.h"

#include <algorithm>

namespace combat {

int64_t event_time_ms(const Event& event) {
    // Every event type in the variant must have an at_ms member, or this won't compile.
    return std::visit([](const auto& e) { return e.at_ms; }, event);
}

void push_replay_event(ReplayRecorder& recorder, Event event) {
    if (!recorder.recording) return;
    if (recorder.events.size() >= kReplayEventLimit) {
        // Taking the maximum keeps this mark from moving back when a dropped event carries an
        // earlier time.
        recorder.first_available_ms = std::max(recorder.first_available_ms, event_time_ms(recorder.events.front()));
        recorder.events.pop_front();
    }
    recorder.events.push_back(std::move(event));
}

}  // namespace combat
