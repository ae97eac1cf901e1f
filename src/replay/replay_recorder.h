#pragma once
// The replay recorder kept inside the combat store: bounded rings of replay
// events and of raw frames and segments, so that a saved boss fight can be
// played back. No lock of its own: every call runs under the store's lock.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "replay/replay_data.h"
#include "replay/replay_event.h"

namespace capture {
struct CapturedSegment;
}

namespace replay {

inline constexpr size_t kReplayEventLimit = 262'144;
inline constexpr size_t kReplayFrameLimit = 1'048'576;
inline constexpr uint64_t kReplayFrameByteLimit = 100'663'296;

struct ReplayRecorder {
    // Time of the first frame offered since the last reset, stored or not.
    std::optional<int64_t> first_frame_ms;
    // Raised to the time of every lost item (evicted or refused); the
    // recorder's contents are complete only from here on.
    std::optional<int64_t> available_from_ms;
    std::deque<Event> event_ring;
    std::deque<RawFrame> frame_ring;
    uint64_t frame_bytes = 0;     // payload bytes now in `frame_ring`
    uint64_t frame_sequence = 0;  // frames offered since the last reset
    // The address pairs of the latest segments: the segments of a connection
    // share one copy in each direction instead of one each.
    std::array<std::shared_ptr<const Endpoints>, 2> recent_endpoints;
    bool disabled = false;
};

// Appends one event unless switched off; a full ring drops its oldest.
void push_replay_event(ReplayRecorder& recorder, Event event);

// Records one frame: a "serverFrame" is first decoded for a boss gauge or
// target event; every frame offered takes a sequence number; a frame over
// the byte budget is refused; the oldest frames make room by count and bytes.
void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms,
                         std::string_view direction);

// Records a captured segment's payload with its capture time, then gives the
// frame just added the segment's ports, TCP numbers and addresses.
void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           std::string_view direction);

// The boss gauge (05 E0) or boss target (20 92) event one whole server frame
// carries, or nothing. Reads only within the frame.
std::optional<Event> decode_boss_gauge_frame(std::span<const uint8_t> frame, int64_t at_ms);

// Empties the recorder and sets whether it is switched off.
void reset_replay_recorder(ReplayRecorder& recorder, bool disabled);

// Recording is on exactly when the replay feature is on and the target mode
// is not pvpTargets. Resets the recorder when that differs from its state;
// the performance profile, the target-mode change and the character switch
// all go through here.
void apply_replay_wanted_state(ReplayRecorder& recorder, bool replay_enabled, bool pvp_targets_mode);

}  // namespace replay
