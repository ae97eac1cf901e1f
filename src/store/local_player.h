#pragma once
// The local player: the self proxy and its promotion, the self-buff owner
// rule, the self merge and unmerge, and the own character's anchoring.

#include <optional>
#include <string>

#include "store/data_storage.h"

namespace store {

void set_local_player_id(StoreLock& store, EntityId entity);
bool is_local_player_entity(const DataStorage& store, EntityId entity);
bool local_binding_suspect(StoreLock& store);
std::optional<EntityId> strongest_self_bar_entity(StoreLock& store);
void assign_self_buff_owner(DataStorage& store, EntityId entity, bool linked_by_hit);
void merge_self_proxy(DataStorage& store, EntityId canonical);
void unmerge_self_proxy(DataStorage& store, EntityId stale, EntityId live);
// Moves the rows of `from` into `to` in every fight record and re-credits its
// ledger hits; answers the damage moved.
int64_t move_actor_rows(DataStorage& store, EntityId from, EntityId to);
bool has_recent_combat(const DataStorage& store, EntityId entity);
ClassIndex resolve_own_class(ClassIndex known, const std::optional<std::string>& own_name,
                             const std::optional<CharIdentity>& cached_identity,
                             const HashMap<std::string, ClassIndex>& class_by_name);
std::optional<EntityId> find_clean_combat_entity(const DataStorage& store, std::optional<EntityId> excluded);
void infer_self_from_party(DataStorage& store, EntityId actor, EntityId target);
void confirm_self_proxy(DataStorage& store);
void track_self_proxy(DataStorage& store, EntityId actor, EntityId target);
void reanchor_own_character(DataStorage& store);
void restore_owner_name(DataStorage& store);
void fix_self_class(DataStorage& store);

}  // namespace store
