#pragma once
// The combat-assist state: one value for the whole process behind one
// reader-writer lock. The decoders hand it cooldowns (with charges and
// cooldown groups), seen skills, buffs and debuffs, the local player's last
// skill target and boss casts; the panels read it. Cooldown times are wall
// clock, also while a packet log is replayed.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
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
    // The code it is stored under: a skill, or a cooldown group id for an
    // entry made from a server report of a group never seen used.
    uint32_t skill = 0;
    int64_t started_ms = 0;
    int64_t duration_ms = 0;
    // Wall clock of the last packet that touched it.
    int64_t updated_ms = 0;
    // The last believed charge report; 0 when none.
    uint8_t charges = 0;
    uint8_t max_charges = 0;

    // start + duration, saturating.
    int64_t end_ms() const;
    bool operator==(const SkillCooldown&) const = default;
};

struct LastSkillTarget {
    bool present = false;
    uint32_t actor = 0;
    uint32_t target = 0;
    int64_t at_ms = 0;
    bool operator==(const LastSkillTarget&) const = default;
};

struct CombatAssistState {
    // The latest caster-to-target pair: a tracked player's skill use naming a
    // target, or a debuff the local player puts on.
    LastSkillTarget last_skill_target;
    // The seen lists hold skill codes in first-seen order, without repeats,
    // and never shrink.
    std::vector<uint32_t> seen_buffs;
    std::vector<uint32_t> seen_debuffs;
    std::vector<uint32_t> seen_target_buffs;
    std::vector<uint32_t> seen_target_cooldowns;
    std::vector<uint32_t> seen_boss_skills;
    std::map<uint32_t, BossCast> boss_casts;
    // actor entity id -> skill code -> cooldown
    std::map<uint32_t, std::map<uint32_t, SkillCooldown>> cooldowns;
    // actor entity id -> skill codes in the order first seen
    std::map<uint32_t, std::vector<uint32_t>> seen_skills;
    // boss skill code -> the owner text the panels show
    std::map<uint32_t, std::string> boss_skill_owners;
    // skill code -> the last abnormal id it put on
    std::map<uint32_t, uint32_t> skill_abnormals;
    // When finished cooldowns were last pruned (assist_items.h).
    int64_t last_prune_ms = 0;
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

// Appends the code unless the list holds it already: a scan, no allocation
// in that case.
void note_seen_code(std::vector<uint32_t>& list, uint32_t code);

// --- Cooldowns. Each takes the assist's write lock itself, never the
// store's, unless it says that the caller holds it. ---

inline constexpr int64_t kPermanentDurationMs = 4'294'967'295;
inline constexpr int64_t kBossCastGraceMs = 1500;
inline constexpr int64_t kMaxCooldownMs = 1'800'000;
inline constexpr int64_t kMinSkillUseCooldownMs = 500;

// The caller holds the write lock.
void note_seen_skill(CombatAssistState& state, uint32_t actor, uint32_t skill);

// A cooldown of `duration_ms` reported by a skill use: a new entry, a
// restart, a correction of a running one ("rebase"), or a repeat of the
// running one that only moves `updated_ms`. Durations outside
// 500..=1,800,000 ms change nothing.
void start_skill_cooldown(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, int64_t duration_ms,
                          bool has_charges, uint32_t charges, int64_t now_ms);
// One entry of the server's cooldown report: `group` is a cooldown group
// id, `actors` the local player's ids with its own id first. Reaches every
// tracked skill of the group held by a listed actor; when there is none, a
// running report makes an entry keyed by the group id under the first actor.
void apply_server_cooldowns(SharedCombatAssist& assist, const std::vector<uint32_t>& actors, uint32_t group,
                            int64_t remaining_ms, int64_t now_ms);
// A charged-cooldown report; believed only for a skill of the charges
// catalogue holding at most its capacity.
void apply_charge_update(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, uint32_t charges,
                         int64_t remaining_ms, int64_t now_ms);

// --- Buffs and debuffs. ---

// A newly applied abnormal on `entity`: into the store's buff slot (no end
// for a permanent duration), then, with the store's write lock still held,
// into the seen lists by who cast it on whom. Store lock first, assist lock
// second, one short assist lock per append.
void apply_abnormal_to_assist(store::StoreLock& store, uint32_t entity, uint32_t slot, uint32_t skill,
                              uint32_t caster, int64_t time_ms, int64_t duration_ms);
// Records that the skill puts on the abnormal (replacing an earlier id);
// takes the write lock only when the pair changes.
void remember_skill_abnormal(SharedCombatAssist& assist, uint32_t skill, uint32_t abnormal_id);
// Whether the combat-effects catalogue lists the abnormal id.
bool effect_catalogue_has_id(uint32_t abnormal_id);
// The catalogue's type of the skill decides ("D" yes, "B" and "P" no);
// otherwise an effect from a caster on another entity is a debuff.
bool is_debuff_effect(uint32_t skill, uint32_t caster, uint32_t target);
void note_seen_debuff(SharedCombatAssist& assist, uint32_t skill);
// Ignored for a target below 1 or equal to the caster.
void set_last_target(SharedCombatAssist& assist, uint32_t caster, uint32_t target, int64_t at_ms);

// --- Boss casts. ---

// Inserts or overwrites the caster's cast, then drops every cast over for
// more than 1,500 ms.
void record_boss_cast(SharedCombatAssist& assist, uint32_t caster, uint32_t skill, uint32_t target, int64_t cast_ms,
                      int64_t now_ms);
// Ends the actor's cast when it is of this skill.
void finish_boss_cast(SharedCombatAssist& assist, uint32_t actor, uint32_t skill);

}  // namespace assist
