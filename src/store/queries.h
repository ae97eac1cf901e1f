#pragma once
// Store queries that decide who the local side is.

#include <cstddef>
#include <optional>
#include <vector>

#include "store/data_storage.h"

namespace store {

bool matches_own_character(const DataStorage& store, EntityId entity);
std::vector<EntityId> local_entity_ids(StoreLock& store);
// Keys of `self_aliases` that map to the entity.
std::vector<EntityId> aliases_of(StoreLock& store, EntityId entity);
// The entity whose full self-buff bar best fits the own character, if any.
std::optional<EntityId> collect_store_entities(StoreLock& store);
bool is_self_buff_candidate(const DataStorage& store, EntityId entity, size_t aura_count);

}  // namespace store
