#include "analysis/pvp_focus.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "analysis/arith_util.h"

namespace analysis {
namespace {

using store::DataStorage;
using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;
using WriteLock = std::unique_lock<store::StoreMutex>;

// The local player id is kept sign-extended from 32 bits.
bool same_id(EntityId id, int64_t local) { return static_cast<int64_t>(static_cast<int32_t>(id)) == local; }

EntityId alias_of(const DataStorage& s, EntityId id) {
    auto it = s.self_aliases.find(id);
    return it == s.self_aliases.end() ? id : it->second;
}

bool on_own_side(const DataStorage& s, EntityId actor) {
    const EntityId root = alias_of(s, store::resolve_owner_chain(actor, s.summon_owner));
    const std::optional<EntityId> second = s.self_proxy_id;
    const bool second_match = second && (actor == *second || root == *second);
    if (s.local_player_id) {
        const int64_t local = *s.local_player_id;
        if (same_id(actor, local) || same_id(alias_of(s, actor), local) || same_id(root, local) ||
            same_id(alias_of(s, root), local) || second_match) {
            return true;
        }
    } else if (second_match) {
        return true;
    }
    return store::is_party_member(s, root);
}

}  // namespace

void set_pvp_focus(store::StoreLock& store, bool on) {
    WriteLock lock(store.mutex);
    DataStorage& s = store.data;
    if (s.pvp_targets_mode == on) return;
    s.pvp_targets_mode = on;
    replay::apply_replay_wanted_state(s.replay_recorder, s.replay_enabled, on);
    if (on) {
        if (s.local_player_id) {
            std::erase_if(s.pvp_hit_log, [&](const store::PvpHitLogEntry& entry) {
                return !store::is_local_player_entity(s, entry.actor) &&
                       !store::is_local_player_entity(s, entry.target);
            });
        }
    }
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
}

size_t replay_parked_pvp_hits(store::StoreLock& store) {
    std::vector<store::HitPacket> replay;
    {
        WriteLock lock(store.mutex);
        DataStorage& s = store.data;
        if (!s.pvp_targets_mode || s.pvp_pending_hits.empty()) return 0;
        std::deque<store::HitPacket> held;
        held.swap(s.pvp_pending_hits);
        for (auto& hit : held) {
            if (sat_sub(s.latest_hit_ms, hit.at_ms) > kParkedHitMaxAgeMs) continue;
            if (store::is_local_player_entity(s, hit.actor_id) || store::is_local_player_entity(s, hit.target_id)) {
                replay.push_back(std::move(hit));
            } else {
                s.pvp_pending_hits.push_back(std::move(hit));
            }
        }
    }
    for (auto& hit : replay) store::record_hit(store, std::move(hit), false);
    return replay.size();
}

ScopeTable scope_entity_table(store::StoreLock& store, bool pvp_filter, ScopeTable::SpareNodes* spare) {
    ReadLock lock(store.mutex);
    const DataStorage& s = store.data;
    ScopeTable table;
    table.reserve(s.target_fights.size());
    const bool filter = pvp_filter && s.pvp_targets_mode;
    for (const auto& [target, fight] : s.target_fights) {
        if (filter && !store::is_local_player_entity(s, target)) {
            bool kept = false;
            for (const auto& [actor, row] : fight.actors) {
                if (on_own_side(s, actor)) {
                    kept = true;
                    break;
                }
            }
            if (!kept) continue;
        }
        if (spare) {
            table.try_emplace_spare(*spare, target, fight);
        } else {
            table.emplace(target, fight);
        }
    }
    return table;
}

}  // namespace analysis
