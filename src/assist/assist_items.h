#pragma once
// The records of the combat-assist panels and the lists built from the
// assist state: merged cooldowns (which also prune finished ones), boss
// cooldowns, seen skills, which ally acted last, the target's stats, the
// class band of a skill list, the item orderings and the JSON writers. All
// times are wall-clock ms supplied by the caller; nothing here reads a clock.
// Nothing here holds the assist's lock and the store's at once.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assist/combat_assist.h"

namespace store {
struct StoreLock;
}

namespace assist {

// The panel an item was made for; its JSON text by `assist_item_kind_text`.
enum class AssistItemKind : uint8_t {
    Cooldown,        // "cooldown"
    Buff,            // "buff"
    Target,          // "target": debuffs on an entity
    TargetBuff,      // "targetBuff": buffs on an entity
    TargetCooldown,  // "targetCooldown"
    AllyCooldown,    // "allyCooldown"
    BossCooldown,    // "bossCooldown"
};

std::string_view assist_item_kind_text(AssistItemKind kind);

struct AssistItem {
    uint32_t skill_code = 0;
    AssistItemKind kind = AssistItemKind::Cooldown;
    int64_t started_ms = 0;
    int64_t duration_ms = 0;
    int64_t remaining_ms = 0;
    uint8_t charges = 0;
    uint8_t max_charges = 0;
    std::optional<uint32_t> stack_count;  // buffs and debuffs only
    // Who applied the buff or debuff, or whose cooldown it is.
    int32_t caster_id = 0;
    bool operator==(const AssistItem&) const = default;
};

struct BossCastItem {
    int32_t caster_id = 0;
    int32_t mob_code = 0;
    uint32_t skill_code = 0;
    int32_t target_id = 0;
    bool target_is_me = false;
    int64_t started_ms = 0;
    int64_t cast_ms = 0;
    int64_t remaining_ms = 0;
    bool operator==(const BossCastItem&) const = default;
};

struct TargetStats {
    int32_t entity_id = 0;
    std::string nickname;
    std::optional<int64_t> gear_score;
    std::optional<int64_t> combat_power;
    bool operator==(const TargetStats&) const = default;
};

inline constexpr int64_t kCooldownListGraceMs = 5000;
inline constexpr int64_t kCooldownPruneIntervalMs = 30'000;

// The listed actors' cooldowns that ended less than 5,000 ms ago or still
// run, one per code (the most recently updated; on a tie the earlier
// actor's), soonest to end first, then by code. Prunes the state's finished
// cooldowns at most every 30,000 ms. Takes the assist's lock itself: the
// caller must not hold it.
std::vector<SkillCooldown> collect_cooldowns(SharedCombatAssist& assist, std::span<const uint32_t> actors,
                                             int64_t now_ms);

// Boss cooldowns as "bossCooldown" items, boss by boss in list order.
struct BossCooldownCursor {
    SharedCombatAssist* assist = nullptr;
    std::vector<uint32_t> bosses;
    int64_t now_ms = 0;
    size_t next_boss = 0;
    std::vector<SkillCooldown> pending;
    size_t next_pending = 0;
    uint32_t current_boss = 0;
};
BossCooldownCursor boss_cooldown_items(std::vector<uint32_t> bosses, int64_t now_ms,
                                       SharedCombatAssist& assist = combat_assist_state());
std::optional<AssistItem> next_boss_cooldown_item(BossCooldownCursor& cursor);

// The union of the actors' seen skills in first-seen order. Takes the read
// lock itself.
std::vector<uint32_t> collect_seen_skills(SharedCombatAssist& assist, std::span<const uint32_t> actors);

struct ActorActivity {
    int64_t updated_ms = 0;
    uint32_t actor_id = 0;
    bool operator==(const ActorActivity&) const = default;
};
// From `position` on, the next actor that has a cooldown map: its latest
// `updated_ms` (0 for an empty map); `position` moves past it. The caller
// holds the state's read lock.
std::optional<ActorActivity> first_cooldown_activity(const CombatAssistState& state,
                                                     std::span<const uint32_t> actors, size_t& position);
// Most recent first, then the higher actor id (both compared signed).
void sort_by_recent_activity(std::vector<ActorActivity>& activities);

// By start + cast time, ascending, stable: anything with `started_ms` and
// `cast_ms`.
template <typename Cast>
void sort_casts_by_end(std::vector<Cast>& casts) {
    std::stable_sort(casts.begin(), casts.end(), [](const Cast& a, const Cast& b) {
        return a.started_ms + a.cast_ms < b.started_ms + b.cast_ms;
    });
}

// The store's gear-score and combat-power readers, handed in by the caller
// (they live in a library above this one).
using StatLookup = std::optional<int64_t> (*)(store::StoreLock& store, uint32_t entity);

// The stats of a player entity that is not excluded, a mob or a summon; "#"
// and the id when it has no nickname; a score of 0 or less is absent. Each
// store query takes the store's read lock for itself.
std::optional<TargetStats> build_target_stats(store::StoreLock& store, int32_t entity,
                                              std::span<const uint32_t> excluded, StatLookup gear_score,
                                              StatLookup combat_power);

// The band (11..19, the two leading digits of an 8-digit code) most codes
// fall into, the lower band on a tie; 0 when none does.
uint32_t class_band_of(std::span<const uint32_t> skills);

// Stable orderings of item lists: by code (code ascending, remaining
// descending) and by time (remaining ascending, code ascending).
void order_items_by_code(std::vector<AssistItem>& items);
void order_items_by_time(std::vector<AssistItem>& items);
// One item per skill code, the one with the most time left; leaves the list
// in code order.
void keep_longest_per_skill(std::vector<AssistItem>& items);

// JSON members of the snapshot object, compact: the key, a colon and the
// value, appended to `out`; absent values are null.
void serialize_assist_items(std::string& out, std::string_view key, const std::vector<AssistItem>& items);
void serialize_boss_casts(std::string& out, const std::vector<BossCastItem>& casts);
void serialize_boss_skill_owners(std::string& out, const std::map<uint32_t, std::string>& owners);
void serialize_abnormal_ids(std::string& out, const std::map<uint32_t, uint32_t>& abnormal_ids);
// "targetStats": the object, or null when there are no stats.
void serialize_target_stats(std::string& out, const std::optional<TargetStats>& stats);

// Whether the code is not yet in the seen boss skills. The caller holds the
// state's lock.
bool is_absent_from(const CombatAssistState& state, uint32_t code);

// The codes of `codes` that the boss-skill owner map does not name, then the
// skills of `caster`'s casts among `casts` that it does not name either
// (repeats kept). The caller holds the state's lock while it iterates.
struct UnmappedSkillCursor {
    const CombatAssistState* state = nullptr;
    std::span<const uint32_t> codes;
    std::span<const BossCastItem> casts;
    int32_t caster = 0;
    size_t next_code = 0;
    size_t next_cast = 0;
};
std::optional<uint32_t> next_unmapped_skill(UnmappedSkillCursor& cursor);

}  // namespace assist
