#pragma once
// What the pet mini-map and the pet collection view show of the own
// character: its identity and its last position on the current map, or the
// pending flag while a login capture waits for the character to be named.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/bonuses.h"
#include "store/position_state.h"

namespace store {

struct StoreLock;
struct DataStorage;

// The own position together with the map it was seen on.
struct PetMapPosition {
    uint32_t map_id = 0;
    float x = 0, y = 0, z = 0;
    int64_t seen_at_ms = 0;
    PositionSource source = PositionSource::Exact;
    bool operator==(const PetMapPosition&) const = default;
};

struct PetMapSnapshot {
    std::optional<CharIdentity> identity;
    bool pending_identity = false;
    std::optional<PetMapPosition> position;
    // The pet collection of that character: from the own bonuses when they
    // are its, else from its cache entry; empty when neither is known.
    uint32_t pet_count = 0;
    std::optional<std::vector<OwnedPet>> owned_pets;
    std::optional<std::map<uint32_t, uint32_t>> pet_souls;
    std::vector<uint32_t> farming_pet_ids;
    bool operator==(const PetMapSnapshot&) const = default;
};

// Under the caller's store lock (read or write): a pending login capture
// gives no identity, pendingIdentity true and no position; otherwise the own
// identity, else the one remembered from the identity file, that
// character's pet collection, and the own position when it is known
// together with the current map.
PetMapSnapshot pet_map_snapshot(const DataStorage& s);
// The same under the store's read lock, held only for the copy.
PetMapSnapshot pet_map_snapshot(const StoreLock& store);

// The field writers, shared with the pet collection view: the identity in
// the stored identity form or null; the position as
// {"mapId","x","y","z","seenAtMs","source"} (non-finite floats null) or null.
void append_pet_map_identity(std::string& out, const std::optional<CharIdentity>& identity);
void append_pet_map_position(std::string& out, const std::optional<PetMapPosition>& position);

// A hidden-cube marker (the world-event push, the cube tracker):
// {"entity","object","color","mapId","distance","bearingDegrees"}, an absent
// distance or an absent or non-finite bearing null.
struct HiddenCubeMarker;
void append_map_marker(std::string& out, const HiddenCubeMarker& marker);

// Compact {"identity","pendingIdentity","position"}.
std::string serialize_pet_map_snapshot(const PetMapSnapshot& snapshot);

}  // namespace store
