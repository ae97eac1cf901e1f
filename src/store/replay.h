#pragma once
// The replay recorder kept inside the combat store: the events of the running
// fights, so that a saved fight can be played back.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace capture {
struct CapturedSegment;
}

namespace store {

struct HitEvent {
    int64_t at_ms = 0;
    uint32_t actor = 0;
    uint32_t target = 0;
    uint32_t skill = 0;
    int64_t amount = 0;
    uint32_t damage_type = 0;
    bool dot = false;
    uint32_t multi_hits = 0;
    int32_t multi_damage = 0;
    bool heal = false;
    uint8_t resource_kind = 0;
    bool critical = false;
    uint32_t owner_hint = 0;
    bool flags[5] = {};
};

struct HpEvent {
    uint32_t entity = 0;
    int64_t at_ms = 0;
    std::optional<int64_t> hp;
    std::optional<int64_t> max_hp;
};

struct DeathEvent {
    uint32_t entity = 0;
    int64_t at_ms = 0;
};

struct ReviveEvent {
    uint32_t entity = 0;
    int64_t at_ms = 0;
    std::string source;
};

struct SpiritstoneEvent {
    int64_t at_ms = 0;
    uint32_t entity = 0;
    std::optional<int64_t> death_at_ms;
};

// An entity's position as a packet gave it; `source` is "arrival", "move"
// or "spawn".
struct PositionReplayEvent {
    uint32_t actor = 0;
    float x = 0, y = 0, z = 0;
    int64_t at_ms = 0;
    std::string_view source;
    std::optional<float> facing;
};

struct MapEvent {
    uint32_t map_id = 0;
    int64_t at_ms = 0;
};

// A skill aimed at a point (the local side's aimed skills).
struct AimEvent {
    uint32_t actor = 0;
    uint32_t target = 0;
    uint32_t skill = 0;
    float x = 0, y = 0, z = 0;
    float facing = 0;
    int64_t at_ms = 0;
};

// A boss's cast with its cast time and aim point.
struct CastEvent {
    uint32_t actor = 0;
    uint32_t target = 0;
    uint32_t skill = 0;
    uint64_t cast_ms = 0;
    float x = 0, y = 0, z = 0;
    float facing = 0;
    int64_t at_ms = 0;
};

using Event = std::variant<HitEvent, HpEvent, DeathEvent, ReviveEvent, SpiritstoneEvent, PositionReplayEvent, MapEvent,
                           AimEvent, CastEvent>;

// An ended buff interval, as the details timeline and the replay show it.
struct BuffRecord {
    std::optional<uint32_t> abnormal_id;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    uint32_t entity_id = 0;
    uint32_t skill_code = 0;
    uint32_t slot = 0;
    uint32_t caster_id = 0;
    std::optional<uint8_t> effect_level;
    bool is_toggle = false;
};

inline constexpr size_t kReplayEventLimit = 262'144;
inline constexpr size_t kReplayFrameLimit = 1'048'576;
inline constexpr uint64_t kReplayFrameByteLimit = 100'663'296;

struct ReplayRecorder {
    bool recording = true;
    std::deque<Event> events;
    std::deque<std::vector<uint8_t>> frames;
    uint64_t frame_bytes = 0;  // payload bytes now in `frames`
    // Time of the oldest event still available; raised when the ring drops.
    int64_t first_available_ms = 0;
};

int64_t event_time_ms(const Event& event);

// Appends one event while recording is on; a full ring first drops its
// oldest event. The caller holds the store's write lock.
void push_replay_event(ReplayRecorder& recorder, Event event);

// Keeps a copy of one game frame while recording is on; the oldest frames
// make room when the ring is full by count or by bytes, and a frame larger
// than the whole byte budget is refused. The caller holds the store's write
// lock.
void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms,
                         std::string_view direction);

// Keeps the payload of one captured segment of the game flow as a frame,
// with its capture time. The caller holds the store's write lock.
void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           std::string_view direction);

}  // namespace store
