// The classification and PvP steps inside record_hit. The hold of PvP hits
// is built; until the others are, each one lets the hit through unchanged.

#include "store/classify.h"
#include "store/identities.h"
#include "store/internal.h"
#include "store/pvp.h"

namespace store {

using namespace internal;

namespace {

int64_t age_between(int64_t later, int64_t earlier) {
    int64_t out;
    if (__builtin_sub_overflow(later, earlier, &out)) return earlier < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

}  // namespace

bool hold_pvp_hit(DataStorage& s, HitPacket& p) {
    constexpr int64_t kHeldHitAgeMs = 2001;
    constexpr int64_t kActivityAgeMs = 120'000;
    if (!s.pvp_targets_mode || !s.local_player_id) return false;
    if (!is_local_player_entity(s, p.actor_id) && !is_local_player_entity(s, p.target_id)) {
        auto& held = s.pvp_pending_hits;
        while (!held.empty() && (held.size() >= kPvpPendingHitLimit ||
                                 age_between(s.latest_hit_ms, held.front().at_ms) >= kHeldHitAgeMs)) {
            held.pop_front();
        }
        held.push_back(std::move(p));
        return true;
    }
    if (s.pvp_activity_ms.size() > kPvpPendingHitLimit) {
        std::erase_if(s.pvp_activity_ms, [&](const auto& entry) { return age_between(p.at_ms, entry.second) >= kActivityAgeMs; });
    }
    s.pvp_activity_ms[p.actor_id] = p.at_ms;
    s.pvp_activity_ms[p.target_id] = p.at_ms;
    return false;
}
void log_pvp_hit(DataStorage&, const HitPacket&, EntityId) {}
bool link_spirit_hit(DataStorage&, const HitPacket&, EntityId) { return false; }
bool record_mob_hit_on_player(DataStorage&, const HitPacket&, EntityId) { return false; }
void classify_hit_actor(DataStorage&, const HitPacket&, EntityId) {}
void check_damage_hit(DataStorage&, const HitPacket&, EntityId) {}
void learn_class_from_hit(DataStorage&, const HitPacket&, EntityId) {}
void attribute_spirit_skill(DataStorage&, const HitPacket&, EntityId) {}
bool starts_new_attempt(DataStorage&, const HitPacket&) { return false; }
void infer_after_hit(DataStorage&, const HitPacket&, EntityId) {}


// ---------------------------------------------------------------------------
// Players and classes.

bool is_player(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.players.contains(entity) || store.data.nicknames.contains(entity);
}

bool is_player_skill_user(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.players.contains(entity);
}

void record_class_by_name(StoreLock& store, std::string_view nickname, ClassIndex class_index, bool authoritative) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (nickname_is_ambiguous(s, nickname)) {
        if (auto it = s.class_by_name.find(nickname); it != s.class_by_name.end()) s.class_by_name.erase(it);
        return;
    }
    if (s.own_char_name && *s.own_char_name == nickname) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    if (!authoritative && s.class_locked_names.contains(nickname)) return;
    auto it = s.class_by_name.find(nickname);
    ClassIndex previous = it == s.class_by_name.end() ? kUnknownClass : it->second;
    if (it == s.class_by_name.end()) {
        s.class_by_name.emplace(std::string(nickname), class_index);
    } else {
        it->second = class_index;
    }
    if (previous != class_index) s.identity_generation += 1;
    if (authoritative) s.class_locked_names.emplace(nickname);
    confirm_self_proxy(s);
}

void set_entity_class(StoreLock& store, EntityId entity, ClassIndex class_index) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.local_player_id && static_cast<int32_t>(*s.local_player_id) == signed_id(entity)) {
        if (ClassIndex own = own_class_index(s); own != kUnknownClass) class_index = own;
    }
    ClassIndex previous = find_copy(s.class_by_entity, entity).value_or(kUnknownClass);
    s.class_by_entity[entity] = class_index;
    if (previous != class_index) {
        s.identity_generation += 1;
        for (auto& [target, fight] : s.target_fights) {
            if (auto row = fight.actors.find(entity); row != fight.actors.end()) row->second.class_index = class_index;
        }
    }
    confirm_self_proxy(s);
}

ClassIndex own_class_index(const DataStorage& s) {
    if (!s.own_char_name || !s.own_identity) return kUnknownClass;
    if (s.own_identity->nickname != *s.own_char_name) return kUnknownClass;
    if (s.local_server_id && s.own_identity->server_id != *s.local_server_id) return kUnknownClass;
    return class_of_job_id(s.own_identity->job_id);
}

ClassIndex class_of_job_id(uint32_t job_id) {
    static constexpr ClassIndex kBlocks[] = {0, 1, 2, 3, 6, 4, 5, 7, 8};
    if (job_id >= 5 && job_id <= 40) return kBlocks[(job_id - 5) / 4];
    if (job_id >= 45 && job_id <= 48) return 8;
    return kUnknownClass;
}

HashMap<std::string, ClassIndex> roster_class_by_name(StoreLock& store) {
    ReadLock lock(store.mutex);
    HashMap<std::string, ClassIndex> out;
    for (const auto& [name, class_index] : store.data.class_by_name) {
        if (!nickname_is_ambiguous(store.data, name)) out.emplace(name, class_index);
    }
    return out;
}

HashMap<EntityId, ClassIndex> copy_entity_classes(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.class_by_entity;
}

// ---------------------------------------------------------------------------
// Friendly fire and sides.

void purge_friendly_combat(DataStorage&) {}

bool is_friendly_hit(const DataStorage&, EntityId, EntityId, SkillCode, bool, bool) { return false; }

bool is_friendly_entity(const DataStorage&, EntityId) { return false; }

bool is_local_side(const DataStorage&, EntityId) { return false; }

bool is_party_member(const DataStorage&, EntityId) { return false; }

uint8_t skill_family_kind(const DataStorage&, SkillCode, bool) { return 2; }

std::optional<ForceRoster> own_force_roster(const DataStorage&) { return std::nullopt; }

}  // namespace store
