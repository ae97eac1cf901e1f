#pragma once
// Which targets a pass shows and whose damage counts on them: the local
// player's own entity sets, the trimming of the scope table to the actors
// that count, and the selection rules of the modes other than "bossTargets".
// The target details use the same operations on scope tables of their own.

#include <optional>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/mob_code_lookup.h"

namespace analysis {

using MobCodeMap = MobCodeLookup;

// The fourteen training-dummy mob codes.
bool is_training_dummy(store::MobCode code);
// A code of the world-boss set the decoders fill; false without the table.
bool is_world_boss_code(const DpsCalculator& calc, store::MobCode code);

// The local player and every summon whose owner chain ends at it; absent,
// not empty, while the store has no local player.
std::optional<IdSet> read_target_context(DpsCalculator& calc, const OwnerMap& summon_owners);
// The own entity set: the context, the local player's aliases, the
// own-character candidate and every summon owned by one of them.
std::optional<IdSet> selected_target_ids(DpsCalculator& calc, const OwnerMap& summon_owners);
// The own side in PvP: the own entity set, the live party, the entities
// carrying a party member's name and their summons.
std::optional<IdSet> pvp_own_side_ids(DpsCalculator& calc, const OwnerMap& summon_owners, const NameTable& names);

// The entity that carries the own character's buffs (at least six self
// buffs), the latest one; one read lock.
std::optional<store::EntityId> own_character_candidate(store::StoreLock& store);
// No boss, mob, summon or spirit; the caller holds the lock.
bool is_plain_entity(const store::DataStorage& store, store::EntityId id);

// In the automatic mode (unless it chose "pvpTargets") and in
// "trainTargets", trims every target record to the actors that count and
// recomputes its total and hit span; other modes leave the table unchanged.
// With `kept`, a fight whose rows and dropped actors are those of the last
// trim takes its rows from it.
void resolve_target_scope(DpsCalculator& calc, ScopeTable& scope, const NameTable& names,
                          const OwnerMap& summon_owners, PassRosterClasses& roster_classes,
                          KeptTrims* kept = nullptr);
void resolve_target_scope(DpsCalculator& calc, ScopeTable& scope, const NameTable& names,
                          const OwnerMap& summon_owners);

// True when an automatically chosen "allTargets" view is to stay empty
// because the local player has dealt no damage in the scope.
bool all_targets_mode_ids(DpsCalculator& calc, const ScopeTable& scope, const OwnerMap& summon_owners);

// The selection of modes 2 to 7 ("mostDamage" … "pvpTargets") over the
// scope table; the empty selection for any other mode.
TargetSelection select_mode_targets(DpsCalculator& calc, uint8_t mode, const ScopeTable& scope,
                                    const NameTable& names, const OwnerMap& summon_owners,
                                    const MobCodeMap& mob_codes, ScopeDigest* digest = nullptr);

}  // namespace analysis
