#pragma once
// Store reads for the damage decoder's per-hit path. The decoder holds the
// store's lock for all the records of a frame (a common::WriteBatch), so
// these read the tables directly and take no lock of their own; each gives
// the answer of the locking read named beside it.

#include <cstdint>
#include <optional>

#include "store/data_storage.h"

namespace store {

// As is_player.
inline bool is_player_in(const DataStorage& store, EntityId entity) {
    return store.has_any(entity, kFlagPlayer | kHasNickname);
}

// Whether a hit of `actor` on `target` is between players: the target is a
// player without a mob code, and the actor is one too or a summon (as
// is_player, has_mob_code and is_summon_entity answer).
bool is_pvp_pair(const DataStorage& store, EntityId actor, EntityId target);

// As max_hp_of.
std::optional<int64_t> max_hp_in(const DataStorage& store, EntityId entity);

}  // namespace store
