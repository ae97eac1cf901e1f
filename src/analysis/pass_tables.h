#pragma once
// The per-actor and per-row tables one full pass builds from the selected
// targets and hands from stage to stage; built afresh in every pass.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/dps_snapshot.h"
#include "analysis/hit_timeline.h"
#include "store/containers.h"
#include "store/ids.h"

namespace analysis {

using IdSet = store::HashSet<store::EntityId>;

using TimelineMap = store::HashMap<store::EntityId, HitTimeline>;
using CodeSets = store::HashMap<store::EntityId, store::HashSet<uint32_t>>;

struct HealingSums {
    int64_t self = 0;
    int64_t other = 0;
    int64_t raw = 0;
    uint32_t hits = 0;
};

// What the scope accumulation gathers per actor id.
struct ScopeTables {
    store::HashMap<store::EntityId, int64_t> damage;
    store::HashMap<store::EntityId, HealingSums> healing;
    store::HashMap<store::EntityId, uint8_t> class_from_hits;
    CodeSets all_codes;
    CodeSets own_codes;
    TimelineMap timelines;
    // Per selected target, filled only while the rDPS flag is set.
    store::HashMap<store::EntityId, TimelineMap> target_timelines;
    IdSet npc_damage;
    std::optional<IdSet> train_set;
    std::optional<IdSet> scope_members;
};

// What the rDPS credit gives one actor: damage credited to it for the
// buffs it gave, and damage taken off its own for buffs it received.
struct RdpsCredit {
    double added = 0;
    double reduced = 0;
};
using CreditTable = store::HashMap<store::EntityId, RdpsCredit>;
// Merged row id -> surviving row id.
using PhantomMergeMap = store::HashMap<store::EntityId, store::EntityId>;

// The rows and what the row stages keep per row id.
struct RowTables {
    std::unordered_map<uint32_t, DpsRow> rows;
    CodeSets all_codes;
    CodeSets own_codes;
    // The smallest own-code set among the actors folded into the row.
    store::HashMap<uint32_t, uint64_t> min_own_codes;
    TimelineMap timelines;
    double total_damage = 0;
    // Display name -> the id whose row stands for it (empty for a world boss).
    store::HashMap<std::string, store::EntityId> name_groups;
    PhantomMergeMap phantom_merges;
};

}  // namespace analysis
