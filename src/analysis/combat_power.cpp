#include "analysis/combat_power.h"

#include <algorithm>
#include <shared_mutex>

namespace analysis {
namespace {

std::optional<int64_t> positive_value(const store::HashMap<store::EntityId, uint64_t>& table, store::EntityId entity) {
    const auto it = table.find(entity);
    if (it == table.end() || it->second == 0) return std::nullopt;
    return static_cast<int64_t>(std::min<uint64_t>(it->second, INT64_MAX));
}

}  // namespace

std::optional<int64_t> lookup_combat_power(store::StoreLock& store, store::EntityId entity) {
    std::shared_lock lock(store.mutex);
    return positive_value(store.data.combat_power_by_entity, entity);
}

std::optional<int64_t> lookup_gear_score(store::StoreLock& store, store::EntityId entity) {
    std::shared_lock lock(store.mutex);
    return positive_value(store.data.gear_score_by_entity, entity);
}

}  // namespace analysis
