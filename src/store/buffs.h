#pragma once
// Buffs and debuffs.

#include "store/data_storage.h"

namespace store {

struct ActiveEffectView {
    ActiveEffect effect;
    EntityId entity_id = 0;
    uint32_t slot = 0;
    bool is_toggle = false;
};

void apply_effect(StoreLock& store, EntityId entity, uint32_t slot, SkillCode skill, EntityId caster, int64_t start_ms,
                  int64_t duration_ms);
void remove_effects(StoreLock& store, EntityId entity, const std::vector<uint32_t>& slots, int64_t now_ms);
void set_effect_abnormal_id(StoreLock& store, EntityId entity, uint32_t slot, uint32_t abnormal_id);
void set_effect_level(StoreLock& store, EntityId entity, uint32_t slot, uint32_t abnormal_id, uint8_t level);
void set_effect_stacks(StoreLock& store, EntityId entity, uint32_t slot, SkillCode skill, uint32_t stacks);
void record_self_aura(StoreLock& store, EntityId entity, SkillCode skill, EntityId caster, int64_t time_ms,
                      int64_t duration_ms);
std::vector<ActiveEffectView> collect_active_effects(StoreLock& store, const std::vector<EntityId>& entities);
std::vector<BuffRecord> buff_records_for(StoreLock& store, const std::vector<EntityId>& entities);
std::vector<BuffRecord> all_buff_records(StoreLock& store);

}  // namespace store
