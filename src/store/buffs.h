#pragma once
// Buffs and debuffs.

#include <functional>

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
// What buff_records_for(every entity `asked` holds) answers, the same records
// in the same order, reading only the entities that hold records: the ended
// ones in the list's order, then each entity's running ones in the order the
// set of every asked entity lays them out. `all_asked` lists those entities
// as buff_records_for would be given them; it is called, and the set laid
// out, only when two or more asked entities hold running effects. Draws one
// hash seed, as buff_records_for does.
std::vector<BuffRecord> buff_records_of(StoreLock& store, const std::function<bool(EntityId)>& asked,
                                        const std::function<std::vector<EntityId>()>& all_asked);
std::vector<BuffRecord> all_buff_records(StoreLock& store);

}  // namespace store
