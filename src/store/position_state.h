#pragma once
// Where the local player is: the map and its visit, the own position and the
// view-edge observations it is refined from, and the entities seen nearby.
// Fields of the store, guarded by the store lock; written by the position
// decoding only.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::json {
class Reader;
class Writer;
}

namespace store {

// The map the player entered and when (ms since 1970).
struct MapVisit {
    uint32_t map_id = 0;
    int64_t entered_at_ms = 0;
    bool operator==(const MapVisit&) const = default;
};

// {"mapId":1010,"enteredAtMs":1234}. Inside larger records both keys are
// required ("mapId" checked first), a repeated key fails, other keys are
// skipped.
void write_value(common::json::Writer& w, const MapVisit& visit);
void read_value(common::json::Reader& reader, MapVisit& visit);
// A whole text: that object, or the array [mapId, enteredAtMs].
Result<MapVisit> map_visit_from_json(std::string_view text);

enum class PositionSource : uint8_t { Exact, ViewEdge };
// "exact" or "viewEdge".
std::string_view position_source_text(PositionSource source);

struct OwnPosition {
    bool present = false;
    float x = 0, y = 0, z = 0;
    int64_t time_ms = 0;
    PositionSource source = PositionSource::Exact;
};

// An entity that appeared at or vanished beyond the edge of the player's
// view: a circle of `radius` (in units of 100 game units) around the player.
struct ViewObservation {
    int64_t time_ms = 0;
    uint32_t entity = 0;
    float x = 0, y = 0, z = 0;
    double radius = 0;
};

inline constexpr size_t kViewObservationLimit = 512;
inline constexpr size_t kTrackedEntityLimit = 4096;

using TrackedPosition = std::array<float, 3>;

}  // namespace store
