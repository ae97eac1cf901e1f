#pragma once
// The local player as the pass sees it: the diagnostic owner-state line, the
// reset when the owner changes, and whether the local player fights alone.

#include <string>
#include <vector>

#include "analysis/dps_calculator.h"

namespace analysis {

inline constexpr int64_t kOwnerStateIntervalMs = 15'000;

// The confirmed party names of the store.
store::HashSet<std::string> party_member_names(store::StoreLock& store);
// Named entities that are party members or whose region the store knows.
store::HashSet<store::EntityId> known_player_ids(store::StoreLock& store);
// "<id>(<class or ?>,dmg=<recent damage>,auras=<n>)" for each player without
// a name that is no summon, spirit or mob; the caller holds the lock.
std::vector<std::string> nameless_player_labels(const store::DataStorage& store);

}  // namespace analysis
