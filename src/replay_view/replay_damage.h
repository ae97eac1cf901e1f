#pragma once
// Who dealt the boss fight's damage, rebuilt from the saved replay's hits
// alone: the counted targets (the boss, and the adds found through the
// boss's hitters when the record counts adds), every hit credited to a named actor of the saved record (a summon
// to its owner, an ownerless summoned entity to the one player of its class
// who hit the same target), and whether the totals agree with the record.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/target_details.h"
#include "history/fight_record.h"
#include "replay/replay_data.h"

namespace store {
struct NpcNameTable;
}

namespace replay_view {

struct ReplayHit {
    int64_t at_ms = 0;
    int64_t amount = 0;
    int32_t actor = 0;   // credited
    int32_t source = 0;  // dealt the hit
    int32_t target = 0;
    bool add = false;
    bool operator==(const ReplayHit&) const = default;
};

struct ReplayDamage {
    std::vector<ReplayHit> hits;
    std::vector<int32_t> add_targets;
    // The names of the adds' mob codes that the name table knows, by code.
    std::vector<std::pair<int32_t, std::string>> add_names;
    int64_t unassigned_damage = 0;
    bool matches_history = true;
};

using ActorIndex = std::unordered_map<int32_t, const replay::Actor*>;
using NamedActors = std::unordered_map<int32_t, const analysis::DetailsActorSummary*>;
using IdSet = std::unordered_set<int32_t>;

// Follows owner (else canonical id) links; a loop gives 0, an id the index
// does not hold is its own owner.
int32_t resolve_replay_owner(int32_t actor, const ActorIndex& index);

// The record actor's class index (0 to 8) by its job text, else its jobId;
// 9 for none.
uint8_t record_actor_class(const analysis::DetailsActorSummary& actor);

// The next id from `it` whose named actor has the wanted class; `it` moves
// past it. Nothing once `it` reaches `end`.
std::optional<int32_t> next_class_match(const NamedActors& named, uint8_t wanted, IdSet::const_iterator& it,
                                        IdSet::const_iterator end);

// `npc` may be null (no field-boss codes, no names: no adds). Reads the
// name table under its read lock; never fails.
ReplayDamage rebuild_replay_damage(const history::FightRecord& record, const replay::ReplayData& data,
                                   const store::NpcNameTable* npc);

}  // namespace replay_view
