#pragma once
// The per-actor and per-row tables one full pass builds from the selected
// targets and hands from stage to stage; built afresh in every pass.

#include <cstdint>
#include <vector>

#include "store/data_storage.h"

namespace analysis {

using IdSet = store::HashSet<store::EntityId>;

// One hit of a timeline: its time, its value and the store's per-hit byte
// (read as the critical marker).
struct HitEvent {
    int64_t time_ms = 0;
    int64_t value = 0;
    uint8_t kind = 0;
    bool operator==(const HitEvent&) const = default;
};
using HitTimeline = std::vector<HitEvent>;
using TimelineMap = store::HashMap<store::EntityId, HitTimeline>;

// What the rDPS credit gives one actor: damage credited to it for the
// buffs it gave, and damage taken off its own for buffs it received.
struct RdpsCredit {
    double added = 0;
    double reduced = 0;
};
using CreditTable = store::HashMap<store::EntityId, RdpsCredit>;
// Merged row id -> surviving row id.
using PhantomMergeMap = store::HashMap<store::EntityId, store::EntityId>;

}  // namespace analysis
