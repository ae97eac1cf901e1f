#include "analysis/hit_timeline.h"

#include "store/registry.h"

namespace analysis {

std::string actor_identity_entry(store::EntityId entity, const store::HashMap<store::EntityId, std::string>& names,
                                 const store::HashMap<store::EntityId, store::EntityId>& summon_owners) {
    if (const auto it = names.find(entity); it != names.end()) return it->second;
    const store::EntityId root = store::resolve_owner_chain(entity, summon_owners);
    if (const auto it = names.find(root); it != names.end()) return it->second;
    return std::to_string(static_cast<int32_t>(entity));
}

}  // namespace analysis
