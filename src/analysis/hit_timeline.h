#pragma once
// Hit timelines of a pass: per actor (or row) the hits in the scope, with the
// time, the damage and the store's per-hit kind byte (1 = critical).

#include <cstdint>
#include <vector>

#include "store/data_storage.h"

namespace analysis {

struct HitEvent {
    int64_t time_ms = 0;
    int64_t value = 0;
    uint8_t kind = 0;
    bool operator==(const HitEvent&) const = default;
};

using HitTimeline = store::HashMap<store::EntityId, std::vector<HitEvent>>;
// Target id -> actor id -> hits.
using TargetHitTimelines = store::HashMap<store::EntityId, HitTimeline>;

}  // namespace analysis
