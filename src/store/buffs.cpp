// Buffs and debuffs.

#include "store/buffs.h"

#include "store/internal.h"

namespace store {

using namespace internal;

void apply_effect(StoreLock&, EntityId, uint32_t, SkillCode, EntityId, int64_t, int64_t) {}

void remove_effects(StoreLock&, EntityId, const std::vector<uint32_t>&, int64_t) {}

void set_effect_abnormal_id(StoreLock&, EntityId, uint32_t, uint32_t) {}

void set_effect_level(StoreLock&, EntityId, uint32_t, uint32_t, uint8_t) {}

void set_effect_stacks(StoreLock&, EntityId, uint32_t, SkillCode, uint32_t) {}

void record_self_aura(StoreLock&, EntityId, SkillCode, EntityId, int64_t, int64_t) {}

std::vector<ActiveEffectView> collect_active_effects(StoreLock&, const std::vector<EntityId>&) { return {}; }

std::vector<BuffRecord> buff_records_for(StoreLock&, const std::vector<EntityId>&) { return {}; }

std::vector<BuffRecord> all_buff_records(StoreLock&) { return {}; }

}  // namespace store
