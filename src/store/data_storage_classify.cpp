// The classification and PvP steps inside record_hit. The hold of PvP hits
// is built; until the others are, each one lets the hit through unchanged.

#include "store/data_storage.h"

namespace store {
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

}  // namespace store
