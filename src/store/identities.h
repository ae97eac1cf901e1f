#pragma once
// Who is who: nicknames, the local player and own character, character
// switches, servers, regions, tags, legions, combat power and gear score.

#include <functional>

#include "gamedata/combat_location.h"
#include "store/data_storage.h"

namespace store {

using LocationKind = gamedata::LocationKind;

// Nicknames.
std::optional<std::string> player_name_of(StoreLock& store, EntityId entity);
std::optional<EntityId> player_id_by_name(StoreLock& store, std::string_view nickname);
std::optional<std::pair<EntityId, std::string>> find_nickname_in_text(StoreLock& store, std::string_view text);
bool nickname_is_ambiguous(const DataStorage& store, std::string_view nickname);
void remember_unconfirmed_name(StoreLock& store, EntityId entity, std::string nickname);
void bind_nickname(DataStorage& store, EntityId entity, std::string_view nickname, bool validated,
                   bool require_same_server);
void bind_nickname_locked(StoreLock& store, EntityId entity, std::string_view nickname);
bool is_roster_name(StoreLock& store, std::string_view nickname);
void apply_pending_stats(DataStorage& store, EntityId entity, std::string_view nickname);
HashMap<EntityId, std::string> entity_nickname_copy(const DataStorage& store);
HashMap<std::string, int32_t> level_by_name_table(StoreLock& store);
void repair_identity_attribution(DataStorage& store, EntityId actor, EntityId previous_owner);
// Moves what refers to `from` (effects, casters, ended buffs, heal log) to `to`.
void rename_entity_refs(DataStorage& store, EntityId from, EntityId to);

// Local player and own character.
void set_local_player_id(StoreLock& store, EntityId entity);
// The page's commands: bind (or, with an id of 0 or less, clear) the local
// player's id, or bind it with a name. The id is kept as the page gave it.
void bind_local_actor_id(StoreLock& store, int64_t actor_id);
void bind_local_nickname(StoreLock& store, int64_t actor_id, std::string_view nickname);
std::optional<int64_t> local_player_id_copy(StoreLock& store);
bool is_local_player_entity(const DataStorage& store, EntityId entity);
bool local_binding_suspect(StoreLock& store);
std::optional<EntityId> strongest_self_bar_entity(StoreLock& store);
bool match_pending_stats(const DataStorage& store, EntityId entity, std::string_view nickname);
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
// Binds the spirits held for a master that has just become a player.
void bind_held_spirits(DataStorage& store, EntityId master);
void confirm_self_proxy(DataStorage& store);
void track_self_proxy(DataStorage& store, EntityId actor, EntityId target);
void reanchor_own_character(DataStorage& store);
void restore_owner_name(DataStorage& store);
void fix_self_class(DataStorage& store);
void switch_character(StoreLock& store, EntityId actor, std::string_view nickname, std::optional<ServerId> server);
// Filled at start-up with the reset of the combat-assist state, which a
// switch empties.
void set_assist_reset_hook(std::function<void()> hook);
std::optional<std::pair<EntityId, std::string>> own_character_name_copy(StoreLock& store);
std::optional<std::string> own_character_key(StoreLock& store);
bool matches_own_character(const DataStorage& store, EntityId entity);
std::vector<EntityId> local_entity_ids(StoreLock& store);
// Keys of `self_aliases` that map to the entity.
std::vector<EntityId> aliases_of(StoreLock& store, EntityId entity);
// The entity whose full self-buff bar best fits the own character, if any.
std::optional<EntityId> collect_store_entities(StoreLock& store);
bool is_self_buff_candidate(const DataStorage& store, EntityId entity, size_t aura_count);
bool is_listed_entity(StoreLock& store, EntityId entity);

// Servers, regions, tags, legions.
bool local_region_known(StoreLock& store);
bool is_valid_server_id(StoreLock& store, ServerId id);
void record_region(StoreLock& store, std::string region);
void record_local_server(StoreLock& store, ServerId server);
std::optional<ServerId> store_server_id(StoreLock& store);
std::optional<std::string> store_region_code(StoreLock& store);
std::optional<ServerId> server_id_of(const DataStorage& store, EntityId entity);
// The region a server tag is read in: the store's, else the own server's block, else "TW".
std::string server_tag_region(const DataStorage& store);
// `server_id_of`, else the server of the tag recorded for the nickname when
// no other player shares it. The caller holds the store lock.
std::optional<ServerId> server_of_player(const DataStorage& store, EntityId entity, std::string_view nickname);
// The same, told whether the nickname is ambiguous.
std::optional<ServerId> server_of_player(const DataStorage& store, EntityId entity, std::string_view nickname,
                                         bool ambiguous);
std::optional<LocationKind> map_location_kind(uint32_t map_id, bool local_region_known);
bool is_party_room_member(const DataStorage& store, EntityId entity);
bool is_foreign_player(const DataStorage& store, EntityId entity);
// Whether the store recognises the entity's region / the entity's identity
// flag over its region and the roster tables; the caller holds the lock.
// The store records no region and no identity flag per entity (a server of
// an entity is not its region being recognised: every stranger on a global
// server would then count as a known player), so both answer no and their
// callers go by the party lists alone. Inline, so that the walks over every
// name that ask them cost nothing.
inline bool actor_region(const DataStorage&, EntityId) { return false; }
inline bool actor_identity_flags(const DataStorage&, EntityId) { return false; }
std::optional<std::string> server_tag_of(StoreLock& store, EntityId entity);
void unbind_legion_name(StoreLock& store, std::string_view nickname);
void record_server_tag(StoreLock& store, EntityId entity, std::string tag);
void record_server_tag_by_name(StoreLock& store, std::string_view nickname, std::string tag);
void hold_server_tag(StoreLock& store, std::string_view nickname, std::string tag);
void bind_player_identity(StoreLock& store, EntityId entity, std::string_view nickname, std::optional<ServerId> server,
                          std::optional<std::string> tag);
void record_level_by_name(StoreLock& store, std::string_view nickname, int32_t level);
void record_party_combat_power(StoreLock& store, std::string_view nickname, int64_t value);

// Combat power and gear score.
void record_combat_power(StoreLock& store, EntityId entity, int64_t value);
void record_combat_power_named(StoreLock& store, EntityId entity, int64_t value);
void record_gear_score(StoreLock& store, EntityId entity, int64_t value);
void record_gear_score_named(StoreLock& store, EntityId entity, int64_t value);
void record_combat_power_by_name(StoreLock& store, std::string_view nickname, int64_t value);
void record_gear_score_by_name(StoreLock& store, std::string_view nickname, int64_t value);
void record_player_power(StoreLock& store, std::string_view nickname, ServerId server, uint32_t gear_score,
                         bool combat_power_valid, int64_t combat_power);
void set_pending_own_combat_power(StoreLock& store, int64_t value);
void settle_own_combat_power(StoreLock& store);
void refresh_own_combat_power(StoreLock& store);

}  // namespace store
