#pragma once
// The entity registry: NPC names, mobs, summons and their owners, party
// rosters and party room (the force: store/force_roster.h).

#include "store/data_storage.h"

namespace store {

// NPC code -> (localised name, is-boss), filled by the language loader; kept
// beside the store behind a lock of its own.
struct NpcNameEntry {
    std::string name;
    bool is_boss = false;
};

struct NpcNameTable {
    // Mob codes of the regional field-boss catalogue, filled at start-up.
    HashSet<MobCode> field_boss_codes;
    mutable std::shared_mutex mutex;
    HashMap<MobCode, NpcNameEntry> npcs;
    HashSet<uint32_t> world_event_codes;
};

// Names of NPC codes.
std::string npc_name_of(const NpcNameTable& table, MobCode code);
bool npc_is_boss(const NpcNameTable& table, MobCode code);

// Mobs.
bool append_mob(StoreLock& store, EntityId entity, MobCode code, bool trusted);
bool recycle_dead_mob(StoreLock& store, EntityId entity, MobCode old_code, MobCode new_code);
void set_mob_code(StoreLock& store, EntityId entity, MobCode code);
std::optional<MobCode> mob_code_of(StoreLock& store, EntityId entity);
bool has_mob_code(StoreLock& store, EntityId entity);
// Whether the store counts the entity among its NPC entities: a creation
// message gave it an NPC name (`set_entity_name`).
bool is_npc_entity(StoreLock& store, EntityId entity);
bool mob_code_recently_finalized(StoreLock& store, MobCode code);
void set_entity_name(StoreLock& store, EntityId entity, std::string name);
// The name the spawn decoding recorded for the entity.
std::optional<std::string> spawn_name_of(StoreLock& store, EntityId entity);

// Summons and owners.
void link_summon_owner(StoreLock& store, EntityId entity, EntityId owner);
void unlink_summon(StoreLock& store, EntityId entity);
void link_confirmed_summon(StoreLock& store, EntityId summon, EntityId owner);
void link_summon(StoreLock& store, EntityId owner, EntityId summon);
void force_link(StoreLock& store, EntityId owner, EntityId summon);
void bind_spirit_to_master(DataStorage& store, EntityId spirit, EntityId master, std::string_view reason);
// Drops the entity's owner, giving back to it the hits credited to that
// owner; whether it had one.
bool drop_owner(DataStorage& store, EntityId entity);
bool is_summon_entity(StoreLock& store, EntityId entity);
bool has_summon_owner(StoreLock& store, EntityId entity);
std::optional<EntityId> summon_owner_of(StoreLock& store, EntityId entity);
// The end of an entity's owner chain (the entity itself if it has no owner);
// a loop or a chain of 16 moves ends the walk.
EntityId follow_owner_chain(EntityId entity, const HashMap<EntityId, EntityId>& owners);
EntityId follow_owner_chain(EntityId entity, const EntityFieldMap<OwnerField>& owners);
// Inline for the common case of no owners at all: it runs several times per hit.
inline EntityId resolve_owner_chain(EntityId entity, const HashMap<EntityId, EntityId>& owners) {
    return owners.empty() ? entity : follow_owner_chain(entity, owners);
}
inline EntityId resolve_owner_chain(EntityId entity, const EntityFieldMap<OwnerField>& owners) {
    return owners.empty() ? entity : follow_owner_chain(entity, owners);
}

// Copies for the combat processor and the views.
HashMap<EntityId, EntityId> summon_owner_copy(StoreLock& store);
HashMap<EntityId, MobCode> mob_code_table_copy(StoreLock& store);

// Party rosters, force and party room.
void record_party_roster(StoreLock& store, uint64_t key, const std::vector<std::string>& nicknames);
void set_room_member_online(StoreLock& store, uint64_t member_id, bool online);
void clear_party_room(StoreLock& store);

}  // namespace store
