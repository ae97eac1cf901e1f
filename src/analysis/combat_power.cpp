/*
 * Finds an entity's combat power and gear score by walking the store's tables from the most
 * closely bound key to the loosest and returning the first usable hit. Tables keyed by server and
 * name need a server, which is worked out from the entity, its tag or the local server, with the
 * ambiguity cache sparing repeated name checks. The lookups that take a StoreLock acquire the read
 * lock themselves; the functions that take DataStorage do no locking and rely on the caller
 * holding it.
 */
#include "analysis/combat_power.h"

#include <algorithm>
#include <shared_mutex>

#include "analysis/arith_util.h"
#include "common/clock.h"
#include "gamedata/game_servers.h"
#include "gamedata/region.h"
#include "store/identities.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

// The pointer leads into the nickname table, so it may be used only while the caller's lock is
// held.
const std::string* nickname_of(const store::DataStorage& s, EntityId entity) {
    auto it = s.nicknames.find(entity);
    return it == s.nicknames.end() ? nullptr : &it->second;
}

// The rows choose the tag's region in another order on purpose.
std::optional<store::ServerId> server_by_tag(const store::DataStorage& s, std::string_view tag) {
    return gamedata::server_id_by_code(tag, store::server_tag_region(s));
}

// A name alone is weak evidence, so the value also needs match_pending_stats to accept this entity
// under the name. Zero and negative values count as absent.
template <class Map>
std::optional<int64_t> positive_by_name(const store::DataStorage& s, const Map& table, EntityId entity,
                                        const std::string* nickname) {
    if (!nickname) return std::nullopt;
    auto it = table.find(*nickname);
    if (it == table.end() || it->second <= 0 || !store::match_pending_stats(s, entity, *nickname)) return std::nullopt;
    return it->second;
}

bool is_local(const store::DataStorage& s, EntityId entity) {
    return s.local_player_id && static_cast<EntityId>(*s.local_player_id) == entity;
}

}  // namespace

std::optional<int64_t> cached_name_lookup(const store::DataStorage& s, std::string_view nickname,
                                          std::optional<store::ServerId> server, int64_t now_ms) {
    if (!s.combat_power_owner_name || *s.combat_power_owner_name != nickname) return std::nullopt;
    // With an owner server stored, the asked server must equal it; with none stored, the asked one
    // must be absent too. A stored server 5 thus rejects both server 6 and no server.
    if (s.combat_power_owner_server ? server != s.combat_power_owner_server : server.has_value()) return std::nullopt;
    // Until the marker is seen, a pending value that has reached the age limit wins over
    // own_combat_power; a younger one is passed over.
    if (!s.combat_power_marker_seen && s.pending_own_combat_power &&
        now_ms - s.pending_own_combat_power->second >= kPendingOwnPowerAgeMs) {
        return as_i64(s.pending_own_combat_power->first);
    }
    if (!s.own_combat_power) return std::nullopt;
    return as_i64(*s.own_combat_power);
}

// Change stamps stand in for the table contents, so two results can be compared without walking
// the tables. The values are given by position and must follow the field order of RosterInputs.
RosterInputs roster_inputs(const store::DataStorage& s) {
    return {s.entities.roster_edits(), s.class_by_name.stamp(), s.party_room_members.stamp(),
            s.server_tags.stamp(),     s.region,                 s.local_player_id,
            s.local_server_id};
}

bool NameAmbiguityCache::ask(const store::DataStorage& s, std::string_view nickname) {
    RosterInputs inputs = roster_inputs(s);
    inputs.classes = 0;  // the classes play no part
    const store::SideHashSeeds side;
    // Any changed input drops every answer at once, since a single roster change can alter the
    // result for any name.
    if (!answers_ || inputs != inputs_) {
        answers_.emplace();
        inputs_ = std::move(inputs);
    }
    auto it = answers_->find(nickname);
    // Looked up first because the arguments of emplace are evaluated even when the key exists,
    // which would repeat the check on each call.
    if (it == answers_->end()) it = answers_->emplace(nickname, store::nickname_is_ambiguous(s, nickname)).first;
    return it->second;
}

std::optional<store::ServerId> resolve_actor_server(const store::DataStorage& s, EntityId entity,
                                                    std::string_view nickname, NameAmbiguityCache* ambiguity) {
    if (auto server = store::server_id_of(s, entity)) return server;
    const bool ambiguous = ambiguity ? ambiguity->ask(s, nickname) : store::nickname_is_ambiguous(s, nickname);
    if (auto server = store::server_of_player(s, entity, nickname, ambiguous)) return server;
    // A tag settles the matter before ambiguity is considered. If it translates to no server the
    // result is empty, without falling back to the local server.
    if (auto tag = s.server_tags.find(entity); tag != s.server_tags.end()) return server_by_tag(s, tag->second);
    // The local server is only an assumption, so it is withheld from an ambiguous name; otherwise
    // a lookup by server and name could return a namesake's numbers.
    if (ambiguous) return std::nullopt;
    return s.local_server_id;
}

std::optional<store::ServerId> resolve_actor_server(const store::DataStorage& s, EntityId entity,
                                                    std::string_view nickname) {
    return resolve_actor_server(s, entity, nickname, nullptr);
}

// Takes only the server known for the entity itself, not the one resolve_actor_server would infer,
// so an assumed server never selects a room member.
std::optional<store::RoomMemberStats> pending_stats_for(const store::DataStorage& s, EntityId entity) {
    const std::string* nickname = nickname_of(s, entity);
    if (!nickname) return std::nullopt;
    auto server = store::server_id_of(s, entity);
    if (!server) return std::nullopt;
    auto it = s.party_room_members.find(std::make_pair(*server, *nickname));
    if (it == s.party_room_members.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> lookup_combat_power(store::StoreLock& store, EntityId entity) {
    return lookup_combat_power_in_pass(store, entity, nullptr);
}

std::optional<int64_t> lookup_combat_power_in_pass(store::StoreLock& store, EntityId entity,
                                                   NameAmbiguityCache* ambiguity) {
    const int64_t now = common::current_time_ms();
    // Held to the end, because the nickname pointer and the table iterators below point into the
    // store.
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    const std::string* nickname = nickname_of(s, entity);
    const bool local = is_local(s, entity);

    if (local && s.own_char_name) {
        if (auto own = cached_name_lookup(s, *s.own_char_name, s.local_server_id, now)) return own;
    }
    if (auto record = s.combat_power_by_entity_named.find(entity);
        record != s.combat_power_by_entity_named.end() && nickname && *nickname == record->second.nickname) {
        // A record without a server is accepted on its nickname alone. One with a server needs the
        // resolved server to be equal, so an unresolved server sends the lookup on to the next
        // table.
        if (!record->second.server || resolve_actor_server(s, entity, *nickname, ambiguity) == record->second.server) {
            return as_i64(record->second.combat_power);
        }
    }
    if (nickname) {
        if (auto server = resolve_actor_server(s, entity, *nickname, ambiguity)) {
            auto it = s.combat_power_by_server_name.find(std::make_pair(*server, *nickname));
            if (it != s.combat_power_by_server_name.end()) return as_i64(it->second);
        }
    }
    if (auto pending = pending_stats_for(s, entity); pending && pending->combat_power) return pending->combat_power;
    if (auto plain = s.combat_power_by_entity.find(entity); plain != s.combat_power_by_entity.end() && plain->second > 0) {
        return as_i64(plain->second);
    }
    if (auto named = positive_by_name(s, s.combat_power_by_name, entity, nickname)) return named;
    if (local) {
        // Reached when the cached lookup above gave nothing, for example because the own character
        // name is unset. The local player stops here and never takes a value from the party table.
        if (s.own_combat_power && *s.own_combat_power > 0) return as_i64(*s.own_combat_power);
        return std::nullopt;
    }
    return positive_by_name(s, s.party_combat_power_by_name, entity, nickname);
}

// Follows the order of the combat power lookup with fewer steps: no server is resolved, so a named
// record needs only its nickname to match.
std::optional<int64_t> lookup_gear_score(store::StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    const store::DataStorage& s = store.data;
    const std::string* nickname = nickname_of(s, entity);
    if (auto record = s.gear_score_by_entity_named.find(entity);
        record != s.gear_score_by_entity_named.end() && nickname && *nickname == record->second.nickname) {
        return as_i64(record->second.gear_score);
    }
    if (auto pending = pending_stats_for(s, entity); pending && pending->gear_score) {
        return static_cast<int64_t>(*pending->gear_score);
    }
    if (auto plain = s.gear_score_by_entity.find(entity); plain != s.gear_score_by_entity.end() && plain->second > 0) {
        return as_i64(plain->second);
    }
    // The store keeps no gear score of the own character apart from the
    // tables below, so the own-character step finds nothing here.
    return positive_by_name(s, s.gear_score_by_name, entity, nickname);
}

}  // namespace analysis
