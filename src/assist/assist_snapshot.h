#pragma once
// The answer of the combat-assist panels: who the local player is, which
// entity is the target, which player is the ally, which bosses are alive,
// and the lists the requested panel needs. Built afresh on every call from
// the assist state and short locked queries of the store (never both locks
// at once); its lasting effects are the seen lists and the boss-skill owners
// it adds to.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/assist_items.h"
#include "store/data_storage.h"

namespace store {
struct NpcNameTable;
}

namespace assist {

struct CombatAssistSnapshot {
    int64_t now_ms = 0;
    int32_t local_id = 0;
    int32_t target_id = 0;
    std::optional<TargetStats> target_stats;
    std::vector<AssistItem> cooldowns;
    std::vector<AssistItem> buffs;
    std::vector<AssistItem> target_debuffs;
    std::vector<AssistItem> target_buffs;
    std::vector<AssistItem> target_cooldowns;
    std::vector<BossCastItem> boss_casts;
    std::vector<AssistItem> boss_cooldowns;
    std::vector<uint32_t> seen_boss_skills;
    std::map<uint32_t, std::string> boss_skill_owners;
    std::map<uint32_t, uint32_t> abnormal_ids;
    std::vector<uint32_t> seen_skills;
    std::vector<uint32_t> seen_buffs;
    std::vector<uint32_t> seen_debuffs;
    std::vector<uint32_t> seen_target_buffs;
    std::vector<uint32_t> seen_target_cooldowns;
    std::vector<AssistItem> ally_cooldowns;
    std::vector<uint32_t> seen_ally_cooldowns;
    std::optional<std::string> ally_name;
    uint32_t local_class_band = 0;
};

using NicknameSetQuery = store::HashSet<std::string> (*)(store::StoreLock& store);
using EntitySetQuery = store::HashSet<store::EntityId> (*)(store::StoreLock& store);

// What the caller reads for the snapshot from the libraries above this one.
struct AssistSnapshotInputs {
    // The panel kind; none answers everything.
    std::optional<std::string> panel;
    // The performance profile's "playerAssist" and "bossAssist" switches.
    bool player_assist = false;
    bool boss_assist = false;
    // The meter's target mode is pvpTargets.
    bool pvp_mode = false;
    // The settings "assist.allyBand" and "assist.trackedDebuffs".
    std::optional<std::string> ally_band;
    std::optional<std::string> tracked_debuffs;
    const store::NpcNameTable* npc_names = nullptr;
    StatLookup gear_score = nullptr;
    StatLookup combat_power = nullptr;
    NicknameSetQuery roster_nicknames = nullptr;
    EntitySetQuery force_members = nullptr;
    // The debug log file is being written.
    bool debug_log_active = false;
    // The snapshot's time; the store's clock when none.
    std::optional<int64_t> now_ms;
};

// The "assist.allyBand" setting as a band: trimmed, an unsigned decimal
// with an optional "+", 11..=19; anything else is 0 (no ally).
uint32_t parse_ally_band(const std::optional<std::string>& setting);

CombatAssistSnapshot build_combat_assist(store::StoreLock& store, SharedCombatAssist& assist,
                                         const AssistSnapshotInputs& inputs);

// The snapshot's 23 members in order, compact; absent values are null.
void serialize_combat_assist(const CombatAssistSnapshot& snapshot, std::string& out);

// When the last group of debug lines was written (0 at start); at most one
// group per 15,000 ms for the whole process.
std::atomic<int64_t>& assist_debug_line_ms();

}  // namespace assist
