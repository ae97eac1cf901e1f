#pragma once
// A hit packet as the decoder hands it to the store.

#include "store/hit_types.h"
#include "store/ids.h"

namespace analysis {

inline store::HitPacket hit(int64_t at_ms, store::EntityId actor, store::EntityId target, int32_t amount = 100) {
    store::HitPacket p;
    p.at_ms = at_ms;
    p.actor_id = actor;
    p.target_id = target;
    p.amount = amount;
    p.skill_code = 11010000;
    return p;
}

}  // namespace analysis
