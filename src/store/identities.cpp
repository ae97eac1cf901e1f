// Nicknames, the local player, servers, tags, legions, combat power.

#include "store/identities.h"

#include <unordered_set>

#include "logging/logger.h"
#include "store/classify.h"
#include "store/internal.h"

namespace store {

using namespace internal;

// ---------------------------------------------------------------------------
// Nicknames.

std::optional<std::string> player_name_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.nicknames, entity);
}

std::optional<EntityId> player_id_by_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    for (const auto& [entity, name] : store.data.nicknames) {
        if (name == nickname) return entity;
    }
    return std::nullopt;
}

std::optional<std::pair<EntityId, std::string>> find_nickname_in_text(StoreLock& store, std::string_view text) {
    ReadLock lock(store.mutex);
    const HashMap<EntityId, std::string>::value_type* best = nullptr;
    size_t best_end = 0;
    for (const auto& entry : store.data.nicknames) {
        const std::string& name = entry.second;
        if (name.size() < 3 || name.size() > text.size()) continue;
        size_t at = text.rfind(name);
        if (at == std::string_view::npos) continue;
        size_t end = at + name.size();
        if (!best || end > best_end) {
            best = &entry;
            best_end = end;
        }
    }
    if (!best) return std::nullopt;
    return std::make_pair(best->first, best->second);
}

bool nickname_is_ambiguous(const DataStorage& s, std::string_view nickname) {
    std::unordered_set<ServerId> servers;
    for (const auto& [key, stats] : s.party_room_members) {
        if (key.second == nickname) servers.insert(key.first);
    }
    size_t carriers = 0;
    bool some_without_server = false;
    for (const auto& [entity, name] : s.nicknames) {
        if (name != nickname) continue;
        ++carriers;
        if (auto server = server_id_of(s, entity)) {
            servers.insert(*server);
        } else {
            some_without_server = true;
        }
    }
    if (servers.size() >= 2) return true;
    return carriers >= 2 && some_without_server;
}

void remember_unconfirmed_name(StoreLock& store, EntityId entity, std::string nickname) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.nicknames.contains(entity)) return;
    s.held_nicknames[entity] = std::move(nickname);
}

void bind_nickname(DataStorage&, EntityId, std::string_view, bool, bool) {}

void bind_nickname_locked(StoreLock& store, EntityId entity, std::string_view nickname) {
    WriteLock lock(store.mutex);
    bind_nickname(store.data, entity, nickname, true, false);
}

void bind_nickname_unvalidated_locked(StoreLock& store, EntityId entity, std::string_view nickname) {
    WriteLock lock(store.mutex);
    bind_nickname(store.data, entity, nickname, false, false);
}

bool is_roster_name(StoreLock& store, std::string_view nickname) {
    ReadLock lock(store.mutex);
    return store.data.class_by_name.contains(nickname) || store.data.bound_party_names.contains(nickname);
}

void apply_pending_stats(DataStorage&, EntityId, std::string_view) {}

HashMap<EntityId, std::string> entity_nickname_copy(const DataStorage& s) { return s.nicknames; }

HashMap<std::string, int32_t> level_by_name_table(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.level_by_name;
}

void repair_identity_attribution(DataStorage&, EntityId, EntityId) {}

// ---------------------------------------------------------------------------
// Local player and own character.

void set_local_player_id(StoreLock&, EntityId) {}

std::optional<int64_t> local_player_id_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_player_id;
}

bool is_local_player_entity(const DataStorage&, EntityId) { return false; }

bool local_binding_suspect(StoreLock&) { return false; }

std::optional<EntityId> strongest_self_bar_entity(StoreLock&) { return std::nullopt; }

bool match_pending_stats(const DataStorage&, EntityId, std::string_view) { return false; }

void assign_self_buff_owner(DataStorage&, EntityId, bool) {}

void confirm_self_proxy(DataStorage&) {}

void track_self_proxy(DataStorage&, EntityId, EntityId) {}

void reanchor_own_character(DataStorage&) {}

void restore_owner_name(DataStorage&) {}

void fix_self_class(DataStorage&) {}

void switch_character(StoreLock&, EntityId, std::string_view, std::optional<ServerId>) {}

void switch_bonuses_character(StoreLock&, const CharIdentity&) {}

void hold_pending_bonuses(StoreLock&, LocalPlayerBonuses) {}

void build_bonus_maps(const LocalPlayerBonuses&, LocalPlayerBonuses&) {}

bool same_character(const CharIdentity&, const CharIdentity&) { return false; }

std::optional<std::pair<EntityId, std::string>> own_character_name_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_char_name) return std::nullopt;
    return std::make_pair(s.own_actor_id, *s.own_char_name);
}

std::optional<std::string> own_character_key(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    if (!s.own_identity || !s.own_char_name || s.own_identity->server_id == 0) return std::nullopt;
    if (s.own_identity->nickname != *s.own_char_name) return std::nullopt;
    return fmt::format("{}:{}", s.own_identity->server_id, *s.own_char_name);
}

bool matches_own_character(const DataStorage&, EntityId) { return false; }

std::vector<EntityId> local_entity_ids(StoreLock&) { return {}; }

bool is_listed_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.validated_players.contains(entity);
}

// ---------------------------------------------------------------------------
// Servers, regions, tags, legions.

bool local_region_known(StoreLock& store) {
    ReadLock lock(store.mutex);
    return region_known(store.data);
}

bool is_valid_server_id(StoreLock& store, ServerId id) {
    if (is_home_server(id)) return true;
    if (!last_two_digits_regional(id)) return false;
    if (is_regional_server(id)) return local_region_known(store);
    return false;
}

void record_region(StoreLock&, std::string) {}

void record_local_server(StoreLock&, ServerId) {}

std::optional<ServerId> store_server_id(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.local_server_id;
}

std::optional<std::string> store_region_code(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.region;
}

std::optional<ServerId> server_id_of(const DataStorage& s, EntityId entity) {
    if (auto server = s.entity_server.find(entity); server != s.entity_server.end()) return server->second;
    if (s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity)) return s.local_server_id;
    return std::nullopt;
}

std::optional<LocationKind> map_location_kind(uint32_t, bool) { return std::nullopt; }

bool is_party_room_member(const DataStorage&, EntityId) { return false; }

bool is_foreign_player(const DataStorage&, EntityId) { return false; }

bool actor_region(const DataStorage&, EntityId) { return false; }

bool actor_identity_flags(const DataStorage&, EntityId) { return false; }

std::optional<std::string> server_tag_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.server_tags, entity);
}

void unbind_legion_name(StoreLock&, std::string_view) {}

void record_server_tag(StoreLock&, EntityId, std::string) {}

void record_server_tag_by_name(StoreLock&, std::string_view, std::string) {}

void hold_server_tag(StoreLock&, std::string_view, std::string) {}

void bind_player_identity(StoreLock&, EntityId, std::string_view, std::optional<ServerId>, std::optional<std::string>) {}

void record_level_by_name(StoreLock&, std::string_view, int32_t) {}

void record_party_combat_power(StoreLock&, std::string_view, int64_t) {}

// ---------------------------------------------------------------------------
// Combat power and gear score.

void record_combat_power(StoreLock&, EntityId, int64_t) {}

void record_combat_power_named(StoreLock&, EntityId, int64_t) {}

void record_gear_score(StoreLock&, EntityId, int64_t) {}

void record_gear_score_named(StoreLock&, EntityId, int64_t) {}

void record_combat_power_by_name(StoreLock&, std::string_view, int64_t) {}

void record_gear_score_by_name(StoreLock&, std::string_view, int64_t) {}

void record_player_power(StoreLock&, std::string_view, ServerId, uint32_t, bool, int64_t) {}

void set_pending_own_combat_power(StoreLock&, int64_t) {}

void settle_own_combat_power(StoreLock&) {}

void refresh_own_combat_power(StoreLock&) {}

}  // namespace store
