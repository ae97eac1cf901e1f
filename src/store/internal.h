#pragma once
// Helpers shared by the store's sources; not for use outside src/store.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/saturating.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace store::internal {

inline constexpr std::string_view kTarget = "movrix_dps_lib::store::data_storage";

// The channel of the per-NPC trace lines (hp readings, the hits they deal).
inline constexpr std::string_view kNpcTarget = "npc_events";

// Files the store keeps in the data folder.
inline constexpr const char* kOwnNameFile = "own_char_name.txt";
inline constexpr const char* kIdentityFile = "own_char_identity.json";
inline constexpr const char* kBonusesFile = "genus_pets_cache.json";

// A pending heal older than this is dropped unmatched.
inline constexpr int64_t kPendingHealMaxAgeMs = 3000;

// Auras on a full self-buff bar: a player holding that many is the local one.
inline constexpr size_t kFullSelfBar = 6;

// Room for a product of two 64-bit readings (hp times a percentage).
using Wide = __int128;

using ReadLock = std::shared_lock<StoreMutex>;
using WriteLock = std::unique_lock<StoreMutex>;

inline int32_t signed_id(EntityId id) { return static_cast<int32_t>(id); }

// A boss killed at `at_ms` during its fight: the kill is kept with the fight
// (the first one reported stands). A wipe watched for in that fight is
// over: its HP rising again is the boss standing up for a new pull, which
// must not take the killed fight away as a wipe.
inline void note_fight_kill(DataStorage& s, EntityId boss, int64_t at_ms) {
    if (!s.bosses.contains(boss)) return;
    const auto fight = s.target_fights.find(boss);
    if (fight == s.target_fights.end() || fight->second.damage < 1) return;
    if (!s.fight_kills.try_emplace(boss, FightKill{at_ms}).second) return;
    s.fight_kills_noted += 1;
    if (!s.boss_reset_candidates.empty()) s.boss_reset_candidates.erase(boss);
}

// Names come from the network: control bytes are escaped so that a name can
// never start a forged line in the log.
inline std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The name in quoted, escaped form for log lines.
inline std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

template <class Map, class Key>
auto find_copy(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

inline bool has_nickname(const DataStorage& s, EntityId entity) { return s.nicknames.contains(entity); }
inline bool has_name(const DataStorage& s, EntityId entity) {
    const std::string* name = s.nicknames.get(entity);
    return name && !name->empty();
}
// The facts that rule out a player's own combat entity.
inline constexpr uint32_t kNotAPlayer = kFlagSummon | kFlagSpirit | kHasMobCode;

inline bool is_global_region(std::string_view code) {
    return code == "NAE" || code == "NAW" || code == "EU" || code == "LA" || code == "AS";
}

inline bool is_home_server(ServerId id) { return (id >= 1001 && id <= 1018) || (id >= 2001 && id <= 2018); }

inline bool last_two_digits_regional(ServerId id) {
    int tail = id % 100;
    return tail >= 1 && tail <= 50;
}

inline bool is_regional_server(ServerId id) {
    return ((id >= 1100 && id <= 1599) || (id >= 2100 && id <= 2599)) && last_two_digits_regional(id);
}

inline bool region_known(const DataStorage& s) {
    if (s.region && is_global_region(*s.region)) return true;
    return s.local_server_id && is_regional_server(*s.local_server_id);
}

template <class Deque, class T>
void push_bounded(Deque& list, T value, size_t limit) {
    while (list.size() >= limit) list.pop_front();
    list.push_back(std::move(value));
}

// The store's sums and differences are taken in 64 bits (common/saturating.h).
inline int64_t saturating_sub(int64_t a, int64_t b) { return common::saturating_sub<int64_t>(a, b); }
inline int64_t saturating_add(int64_t a, int64_t b) { return common::saturating_add<int64_t>(a, b); }
inline int32_t saturating_add32(int32_t a, int32_t b) { return common::saturating_add<int32_t>(a, b); }
using common::saturating_step;

// An optional id in debug form: "None" or "Some(id)", the id signed.
inline std::string debug_id(std::optional<EntityId> id) {
    return id ? fmt::format("Some({})", signed_id(*id)) : std::string("None");
}

// The canonical id of a self alias, else the entity itself.
inline EntityId alias_of(const DataStorage& s, EntityId entity) {
    const EntityId* alias = s.self_aliases.get(entity);
    return alias ? *alias : entity;
}

inline bool is_local_id(const DataStorage& s, EntityId entity) {
    return s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity);
}

// An entity's facts read once, for the per-hit rules that ask several of
// them: one walk of the index answers them all, and a value (alias, name)
// is fetched only when its fact says it is held. Read it again
// after anything that may change the entity's facts.
struct SeenEntity {
    EntityId id = 0;
    uint32_t flags = 0;

    bool has(uint32_t mask) const { return (flags & mask) != 0; }
    // As alias_of.
    EntityId alias_or_self(const DataStorage& s) const { return has(kHasAlias) ? s.entities.find(id)->alias : id; }
    // As nicknames.get.
    const std::string* name(const DataStorage& s) const {
        return has(kHasNickname) ? &s.entities.name_at(s.entities.find(id)->name) : nullptr;
    }
};

inline SeenEntity seen_entity(const DataStorage& s, EntityId entity) { return {entity, s.entities.flags_of(entity)}; }

// As resolve_owner_chain: an entity without an owner is its own root.
inline EntityId root_of_seen(const DataStorage& s, const SeenEntity& seen) {
    return seen.has(kHasOwner) ? follow_owner_chain(seen.id, s.summon_owner) : seen.id;
}

// As is_local_side; inline for the per-hit callers.
inline bool local_side(const DataStorage& s, EntityId entity) {
    if (s.local_player_id && (is_local_id(s, entity) || is_local_id(s, alias_of(s, entity)))) return true;
    return s.self_proxy_id && *s.self_proxy_id == entity;
}

// The hit path's reads of an entity: from the facts of the hit's actor and
// target while they hold (see EntityFacts::note_hit), else from the table.
inline SeenEntity hit_seen(const DataStorage& s, EntityId entity) { return {entity, s.hit_facts(entity)}; }
// As resolve_owner_chain: without owners in the store, no fact is asked.
inline EntityId hit_root(const DataStorage& s, EntityId entity) {
    return s.summon_owner.empty() ? entity : root_of_seen(s, hit_seen(s, entity));
}
// As alias_of.
inline EntityId hit_alias(const DataStorage& s, EntityId entity) {
    return s.self_aliases.empty() ? entity : hit_seen(s, entity).alias_or_self(s);
}
// As local_side.
inline bool hit_local_side(const DataStorage& s, EntityId entity) {
    if (s.local_player_id && (is_local_id(s, entity) || is_local_id(s, hit_alias(s, entity)))) return true;
    return s.self_proxy_id && *s.self_proxy_id == entity;
}

// Whether confirm_self_proxy has a proxy to decide: one adopted, a local
// player to merge it into, and no merge done yet.
inline bool self_proxy_pending(const DataStorage& s) {
    return s.self_proxy_id && s.local_player_id && s.self_aliases.empty();
}

// Lists the target's fight among those holding a row of the actor; called
// wherever a row is added to a fight of the session.
inline void note_actor_row(DataStorage& s, EntityId actor, EntityId target) { s.fights_by_actor[actor].insert(target); }

// Sum of the entity's damage over its rows of every fight record.
inline int64_t damage_dealt_by(const DataStorage& s, EntityId entity) {
    int64_t total = 0;
    for (const auto& [target, fight] : s.target_fights) {
        if (auto row = fight.actors.find(entity); row != fight.actors.end()) total = saturating_add(total, row->second.damage);
    }
    return total;
}

// Forgets the self proxy and when it was adopted.
inline void clear_self_proxy(DataStorage& s) {
    s.self_proxy_id.reset();
    s.self_proxy_since_ms.reset();
}

inline size_t self_aura_count(const DataStorage& s, EntityId entity) {
    auto it = s.self_auras.find(entity);
    return it == s.self_auras.end() ? 0 : it->second.size();
}

// When the current map was entered: the visit's time when the visit is of
// that map, else the time the map was switched to; nothing while unknown.
inline std::optional<int64_t> current_map_entry_ms(const DataStorage& s) {
    if (!s.current_map) return std::nullopt;
    if (s.map_visit && s.map_visit->map_id == *s.current_map) return s.map_visit->entered_at_ms;
    return s.map_switch_ms;
}

// Where the hit logs start: the later of the last map visit's entry and the
// arena match's start (0 when neither is known).
inline int64_t hit_log_start_ms(const DataStorage& s) {
    const int64_t visit_ms = s.map_visit ? s.map_visit->entered_at_ms : 0;
    const int64_t match_ms = s.pvp_match ? s.pvp_match->start_ms : 0;
    return std::max(visit_ms, match_ms);
}

// Lowers the redirected-hit count of a (source, attributed) pair.
inline void forget_redirected(DataStorage& s, EntityId source, EntityId attributed, uint64_t count) {
    auto it = s.redirected_hits.find(std::make_pair(source, attributed));
    if (it == s.redirected_hits.end()) return;
    if (it->second <= count) {
        s.redirected_hits.erase(it);
    } else {
        it->second -= count;
    }
}

// Row and ledger moves shared by the name eviction and the self merge.
void fold_row(ActorRow& into, const ActorRow& from);
// Every ledger hit credited to `from` is credited to `to`.
void credit_ledger_hits(DataStorage& s, EntityId from, EntityId to);
// Folds every row of `from` into `to`'s; answers the damage moved.
int64_t fold_actor_rows(DataStorage& s, EntityId from, EntityId to);
// The packet's spec flags as bits, flag k in bit k.
inline uint8_t spec_marks_of(const HitPacket& p) {
    uint8_t marks = 0;
    for (int k = 0; k < 5; ++k) {
        if (p.spec_flags[k]) marks |= static_cast<uint8_t>(1u << k);
    }
    return marks;
}
// The hit a ledger entry of `target` recorded, as the packet that carried it
// (its frame bytes are not kept; its specials come in the order of their codes).
inline HitPacket packet_of(const LedgerHit& h, EntityId target) {
    HitPacket p;
    for (uint32_t codes = h.special_codes; codes != 0; codes &= codes - 1) {
        p.specials.push_back(static_cast<uint8_t>(std::countr_zero(codes)));
    }
    p.seq = h.seq;
    p.at_ms = h.at_ms;
    p.actor_id = h.source_actor;
    p.target_id = target;
    p.amount = h.amount;
    p.skill_code = h.skill_code;
    p.damage_type = h.damage_type;
    p.multi_hits = h.multi_hits;
    p.multi_damage = h.multi_damage;
    p.regen = h.regen;
    p.owner_hint = h.owner_hint;
    p.dot = h.dot != 0;
    for (int k = 0; k < 5; ++k) p.spec_flags[k] = ((h.spec_marks >> k) & 1) != 0;
    p.resource_kind = h.resource_kind;
    return p;
}

}  // namespace store::internal
