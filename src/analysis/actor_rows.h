#pragma once
// Display keys of actors and the folding of several entity ids of one player
// under one id by that key.

#include <string>

#include "analysis/dps_calculator.h"

namespace analysis {

// The display key of an entity: its nickname, else its root owner's, else
// the id in decimal as a signed 32-bit number.
std::string actor_identity_entry(store::EntityId id, const NameTable& names, const OwnerMap& summon_owners);

// Display key -> the entity id that stands for it: the first member whose
// own nickname is the key, else the member with the most damage.
store::HashMap<std::string, store::EntityId> group_actors_by_name(
    const store::HashMap<store::EntityId, int64_t>& damage, const NameTable& names, const OwnerMap& summon_owners);

}  // namespace analysis
