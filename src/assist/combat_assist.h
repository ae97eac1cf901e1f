#pragma once
// The combat-assist state: one value for the whole process behind one
// reader-writer lock. The decoders hand it cooldowns, seen skills, the local
// player's last skill target and boss casts; the panels read it.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

namespace store {
struct StoreLock;
}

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

struct LastSkillTarget {
    bool present = false;
    uint32_t actor = 0;
    uint32_t target = 0;
    int64_t at_ms = 0;
};

struct CombatAssistState {
    std::map<uint32_t, BossCast> boss_casts;
    // actor entity id -> skill code -> cooldown
    std::map<uint32_t, std::map<uint32_t, SkillCooldown>> cooldowns;
    // actor entity id -> skill codes in the order first seen
    std::map<uint32_t, std::vector<uint32_t>> seen_skills;
    // skill code -> the abnormal id it puts on
    std::map<uint32_t, uint32_t> skill_abnormals;
    LastSkillTarget last_skill_target;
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

// --- What the decoders hand over. Each takes the assist lock itself unless
// it says that the caller holds it. ---

inline constexpr int64_t kPermanentDurationMs = 4'294'967'295;
inline constexpr int64_t kBossCastGraceMs = 1500;

// A newly applied abnormal: into the store's buff slot of the entity (no end
// for a permanent duration). Takes the store's lock itself.
void apply_abnormal_to_assist(store::StoreLock& store, uint32_t entity, uint32_t slot, uint32_t skill,
                              uint32_t caster, int64_t time_ms, int64_t duration_ms);
// Records that the skill puts on the abnormal (replacing an earlier id).
void remember_skill_abnormal(SharedCombatAssist& assist, uint32_t skill, uint32_t abnormal_id);
// Whether the combat-effects catalogue lists the abnormal id.
bool effect_catalogue_has_id(uint32_t abnormal_id);

// One entry of the server's cooldown list, for every listed actor.
void apply_server_cooldowns(SharedCombatAssist& assist, const std::vector<uint32_t>& actors, uint32_t skill,
                            int64_t remaining_ms, int64_t now_ms);
void apply_charge_update(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, uint32_t charges,
                         int64_t remaining_ms, int64_t now_ms);
void start_skill_cooldown(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, int64_t duration_ms,
                          bool has_charges, uint32_t charges, int64_t now_ms);
// The caller holds the write lock.
void note_seen_skill(CombatAssistState& state, uint32_t actor, uint32_t skill);

// Inserts or overwrites the caster's cast, then drops every cast over for
// more than 1,500 ms.
void record_boss_cast(SharedCombatAssist& assist, uint32_t caster, uint32_t skill, uint32_t target, int64_t cast_ms,
                      int64_t now_ms);
// Ends the actor's cast when it is of this skill.
void finish_boss_cast(SharedCombatAssist& assist, uint32_t actor, uint32_t skill);

}  // namespace assist
