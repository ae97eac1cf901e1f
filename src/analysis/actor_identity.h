#pragma once
// Identity texts of actors and the grouping of several entity ids of one
// player under one id by that text.

#include <cstdint>
#include <string>

#include "store/data_storage.h"

namespace analysis {

// The display key of an entity: its nickname, else its root owner's, else
// the id as a signed 32-bit decimal.
std::string actor_identity_entry(store::EntityId entity, const store::HashMap<store::EntityId, std::string>& names,
                                 const store::HashMap<store::EntityId, store::EntityId>& summon_owners);

// Groups the root owners of the actors by identity text with their summed
// damage; per text, the member whose own nickname is the text, else the one
// with the largest damage (the later one on equal damage).
store::HashMap<std::string, store::EntityId> group_actors_by_name(
    const store::HashMap<store::EntityId, int64_t>& damage, const store::HashMap<store::EntityId, std::string>& names,
    const store::HashMap<store::EntityId, store::EntityId>& summon_owners);

}  // namespace analysis
