#pragma once
// Map and position events: the map the player is on, arrivals, movements,
// entities appearing and vanishing nearby, and hidden-object sightings.

#include <cstdint>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
}

namespace protocol {

struct StreamProcessor;

struct PositionEvent {
    enum class Kind : uint8_t { MapRecord, Arrival, Move, Spawn, Despawn };
    Kind kind = Kind::MapRecord;
    uint8_t sub_kind = 0;  // Spawn: spawn kind; Despawn: reason
    uint32_t entity = 0;   // entity id, or the map id of a MapRecord
    float x = 0, y = 0, z = 0;
};

// Recognises the position opcodes of one whole frame (no flag byte) and
// hands at most one event or hidden-object sighting on.
void handle_position_frame(StreamProcessor& processor, ByteView frame);

// Applies one event to the store's map and position state under its write
// lock; a change of map visit also resets what lives only within one visit.
void apply_position_event(store::StoreLock& store, const PositionEvent& event, int64_t now_ms);

}  // namespace protocol
