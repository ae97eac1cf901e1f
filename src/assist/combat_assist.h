#pragma once
// The combat-assist state: one value for the whole process behind one
// reader-writer lock. Only the tables that are emptied when assist is
// switched off are here so far; the trackers that fill them come later.

#include <cstdint>
#include <map>
#include <shared_mutex>

namespace assist {

// A boss's cast in progress, one per caster.
struct BossCast {
    int64_t started_ms = 0;
    int64_t cast_ms = 0;
    uint32_t skill = 0;
    uint32_t target_id = 0;
};

struct SkillCooldown {
    int64_t started_ms = 0;
    int64_t duration_ms = 0;
};

struct CombatAssistState {
    std::map<uint32_t, BossCast> boss_casts;
    // actor entity id -> skill code -> cooldown
    std::map<uint32_t, std::map<uint32_t, SkillCooldown>> cooldowns;
};

struct SharedCombatAssist {
    mutable std::shared_mutex mutex;
    CombatAssistState value;
};

// The process-wide value, created empty on first use.
SharedCombatAssist& combat_assist_state();

// Empties the per-actor cooldown table and the casts in progress, under the
// write lock.
void clear_assist_tracking_tables(SharedCombatAssist& assist);

}  // namespace assist
