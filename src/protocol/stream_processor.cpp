/*
 * Builds a stream processor around the shared store and name tables, and clears what it remembers
 * of the fight when the store's generation changes.
 */
#include "protocol/stream_processor.h"

#include <utility>

namespace protocol {

std::unique_ptr<StreamProcessor> create_stream_processor(store::StoreHandle store,
                                                         std::shared_ptr<i18n::SkillNameTable> skill_name_table,
                                                         std::shared_ptr<store::NpcNameTable> entity_name_table) {
    auto processor = std::make_unique<StreamProcessor>();
    processor->store = std::move(store);
    processor->skill_name_table = std::move(skill_name_table);
    processor->entity_name_table = std::move(entity_name_table);
    return processor;
}

void apply_store_generation(StreamProcessor& processor, uint64_t generation) {
    // Any difference counts, not just a higher number; an unchanged generation returns without
    // touching the state, so repeated calls cost little.
    if (generation == processor.store_generation_seen) return;
    processor.store_generation_seen = generation;
    processor.dot_skill_by_actor.clear();  // clear() keeps the buckets
    processor.dot_source_by_target.clear();
    processor.dot_target_by_actor.clear();
    processor.pending_skill = PendingSkill{};
    processor.observed_npc = 0;
    // The keys and their limit are reset together, so the emptied set starts again from the
    // default limit.
    processor.recent_embedded_damage_keys.clear();
    processor.embedded_damage_key_limit = kEmbeddedDamageKeyLimit;
}

}  // namespace protocol
