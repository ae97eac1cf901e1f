#pragma once
// The combat power and gear score shown for an entity. Least form until the
// full preference order over the store's readings lands: the entity's own
// recorded value when above 0.

#include <optional>

#include "store/data_storage.h"

namespace analysis {

// One read lock each.
std::optional<int64_t> lookup_combat_power(store::StoreLock& store, store::EntityId entity);
std::optional<int64_t> lookup_gear_score(store::StoreLock& store, store::EntityId entity);

}  // namespace analysis
