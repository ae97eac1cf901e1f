#pragma once
// Builds per-target combat records the way the store keeps them.

#include <algorithm>
#include <vector>

#include "store/fight_table.h"
#include "store/ids.h"

namespace analysis::fixture {

// Adds `damage` and one hit per time for `actor` on `target` (a pass's table
// or the store's).
template <class Table>
inline void add_hits(Table& table, store::EntityId target,
                     store::EntityId actor, int64_t damage, std::vector<int64_t> times, uint32_t skill = 11010000,
                     bool dot = false) {
    store::TargetFight& fight = table[target];
    fight.target_id = target;
    store::ActorRow& row = fight.actors.edit()[actor];
    row.actor_id = actor;
    row.damage += damage;
    store::SkillStats& stats = row.skills[{skill, dot}];
    for (int64_t t : times) {
        stats.hit_samples.push_back({t, static_cast<int32_t>(damage / static_cast<int64_t>(times.size())), false});
        row.last_hit_ms = std::max(row.last_hit_ms, t);
        if (fight.first_hit_ms == 0 || t < fight.first_hit_ms) fight.first_hit_ms = t;
        fight.last_hit_ms = std::max(fight.last_hit_ms, t);
    }
    fight.damage += damage;
}

}  // namespace analysis::fixture
