#pragma once
// A hit packet built from the fields the store's rules read.

#include <cstdint>

#include "store/hit_types.h"

namespace store {

inline constexpr SkillCode kGladiatorSkill = 11'010'000;

inline HitPacket hit(EntityId actor, EntityId target, int32_t amount, int64_t at_ms, SkillCode skill = kGladiatorSkill) {
    HitPacket p;
    p.actor_id = actor;
    p.target_id = target;
    p.amount = amount;
    p.at_ms = at_ms;
    p.skill_code = skill;
    return p;
}

}  // namespace store
