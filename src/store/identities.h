#pragma once
// Who is who: nicknames, the own character's name and key, servers,
// regions, tags, legions, combat power and gear score. The local player is
// in store/local_player.h, the page's binding in store/local_identity.h, the
// character switch in store/character_switch.h, the local side's queries in
// store/queries.h.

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
std::optional<int64_t> local_player_id_copy(StoreLock& store);
bool match_pending_stats(const DataStorage& store, EntityId entity, std::string_view nickname);
// Binds the spirits held for a master that has just become a player.
void bind_held_spirits(DataStorage& store, EntityId master);
std::optional<std::pair<EntityId, std::string>> own_character_name_copy(StoreLock& store);
// The own character as every view names it, whatever the meter shows.
struct OwnCharacter {
    std::optional<int64_t> actor_id;  // the local player id
    std::optional<std::string> nickname;
    std::optional<ServerId> server_id;
    bool stored = false;  // the name is the last session's: nobody bound in this one
};
// The local player's name, else the own-character packet's, else the name
// the last session stored; one read lock.
OwnCharacter own_character_copy(StoreLock& store);
std::optional<std::string> own_character_key(StoreLock& store);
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
