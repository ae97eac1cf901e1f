/*
 * These are plain value records with default members: a spawn event may carry a marker, while the
 * session pairs one hash map from entity to its sighting with another whose key types line up with
 * a sighting's code and three integer coordinates.
 */
#pragma once
// The world events queued for the pages and the hidden cubes seen this
// session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "store/containers.h"
#include "store/ids.h"

namespace store {

inline constexpr size_t kWorldEventLimit = 16;

struct HiddenCubeMarker {
    EntityId entity = 0;
    uint32_t object = 0;
    std::string color;
    uint32_t map_id = 0;
    // Empty means no value was recorded, which differs from a distance of 0.
    std::optional<uint32_t> distance;
    std::optional<float> bearing_degrees;
};

struct WorldEventSpawn {
    std::string kind;
    std::string name;
    MobCode mob_code = 0;
    std::optional<HiddenCubeMarker> hidden_cube;
};

struct HiddenCubeSighting {
    uint32_t object_code = 0;
    int32_t gx = 0, gy = 0, gz = 0;
    float x = 0, y = 0, z = 0;
};

struct HiddenCubeSession {
    std::optional<std::string> key;
    HashMap<EntityId, HiddenCubeSighting> sightings;
    HashMap<std::tuple<uint32_t, int32_t, int32_t, int32_t>, int64_t> reported_cells;
};

}  // namespace store
