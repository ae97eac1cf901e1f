#pragma once
// The combat power and gear score a row shows: the game reports them for
// the own character, per entity, per (server, nickname) and before their
// entity is known; these lookups pick one value per entity in a fixed order.

#include <optional>
#include <string_view>

#include "analysis/name_caches.h"
#include "store/data_storage.h"

namespace analysis {

inline constexpr int64_t kPendingOwnPowerAgeMs = 2000;

// One read lock each.
std::optional<int64_t> lookup_combat_power(store::StoreLock& store, store::EntityId entity);
// The same, with the answers about ambiguous names kept in `ambiguity`.
std::optional<int64_t> lookup_combat_power_in_pass(store::StoreLock& store, store::EntityId entity,
                                                   NameAmbiguityCache* ambiguity);
std::optional<int64_t> lookup_gear_score(store::StoreLock& store, store::EntityId entity);

// Under the caller's lock.
std::optional<store::ServerId> resolve_actor_server(const store::DataStorage& store, store::EntityId entity,
                                                    std::string_view nickname);
std::optional<store::ServerId> resolve_actor_server(const store::DataStorage& store, store::EntityId entity,
                                                    std::string_view nickname, NameAmbiguityCache* ambiguity);
std::optional<store::RoomMemberStats> pending_stats_for(const store::DataStorage& store, store::EntityId entity);
// The own character's combat power when the cache belongs to `nickname` on
// that server; a pending reading counts once it is 2 s old and not held.
std::optional<int64_t> cached_name_lookup(const store::DataStorage& store, std::string_view nickname,
                                          std::optional<store::ServerId> server, int64_t now_ms);

}  // namespace analysis
