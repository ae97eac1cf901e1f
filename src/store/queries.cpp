// Store queries that decide who the local side is: the entity list of the
// local player and the tests of a self-buff candidate against the own
// character.

#include "store/classify.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/queries.h"

namespace store {

using namespace internal;

namespace {

constexpr size_t kSelfBarAuras = 6;

// The table runs from alias to canonical id, so finding the aliases takes a full walk. The caller
// holds the lock.
std::vector<EntityId> aliases_locked(const DataStorage& s, EntityId entity) {
    std::vector<EntityId> out;
    for (const auto& [alias, canonical] : s.self_aliases) {
        if (canonical == entity) out.push_back(alias);
    }
    return out;
}

std::optional<EntityId> best_self_candidate(const DataStorage& s) {
    std::optional<EntityId> best;
    int64_t best_ms = 0;
    for (const auto& [entity, at_ms] : s.self_aura_last_ms) {
        auto auras = s.self_auras.find(entity);
        if (auras == s.self_auras.end() || auras->second.size() < kSelfBarAuras) continue;
        if (s.has_any(entity, kFlagBoss | kNotAPlayer)) continue;
        if (!matches_own_character(s, entity)) continue;
        // The latest self-aura time wins, and on a tie the entity met later in the walk: with
        // times 500, 900, 900 the second 900 stays.
        if (!best || at_ms >= best_ms) {
            best = entity;
            best_ms = at_ms;
        }
    }
    return best;
}

}  // namespace

bool matches_own_character(const DataStorage& s, EntityId candidate) {
    const std::string* own_name = s.own_char_name ? &*s.own_char_name : s.cached_own_name ? &*s.cached_own_name : nullptr;
    // The own class is sought in three steps, each tried only while it is still unknown: the own
    // index, the class recorded for the own name, then the cached identity's job id.
    ClassIndex own_class = own_class_index(s);
    if (own_class == kUnknownClass && own_name) {
        if (auto named = s.class_by_name.find(*own_name); named != s.class_by_name.end()) own_class = named->second;
    }
    if (own_class == kUnknownClass && s.cached_own_identity) own_class = class_of_job_id(s.cached_own_identity->job_id);

    // A candidate with a name must carry the own name, and is refused when no own name is known.
    // One without a name goes on to the class test.
    if (const std::string* name = s.nicknames.get(candidate); name && !name->empty()) {
        if (!own_name || *own_name != *name) return false;
    }
    const ClassIndex* known = s.class_by_entity.get(candidate);
    // Only two known, different classes refuse the candidate; a gap on either side lets it pass.
    return !known || own_class == kUnknownClass || *known == kUnknownClass || *known == own_class;
}

bool is_self_buff_candidate(const DataStorage& s, EntityId entity, size_t aura_count) {
    return aura_count >= kSelfBarAuras && !s.has_any(entity, kFlagDead | kHasMobCode | kFlagBoss);
}

std::vector<EntityId> aliases_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return aliases_locked(store.data, entity);
}

std::optional<EntityId> collect_store_entities(StoreLock& store) {
    ReadLock lock(store.mutex);
    return best_self_candidate(store.data);
}

std::vector<EntityId> local_entity_ids(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    // An id below 1 counts as unknown and leads to the candidate search below, whose answer comes
    // without aliases.
    if (s.local_player_id && *s.local_player_id >= 1) {
        const auto local = static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id));
        std::vector<EntityId> ids = aliases_locked(s, local);
        ids.push_back(local);
        // The local id may also be among its own aliases: aliases {7, 3} with local id 7 give {3,
        // 7}.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    if (auto candidate = best_self_candidate(s)) return {*candidate};
    return {};
}

}  // namespace store
