#include "analysis/actor_rows.h"

#include <vector>

#include "store/registry.h"

namespace analysis {

using store::EntityId;

std::string actor_identity_entry(EntityId entity, const store::HashMap<EntityId, std::string>& names,
                                 const store::HashMap<EntityId, EntityId>& summon_owners) {
    if (const auto it = names.find(entity); it != names.end()) return it->second;
    const EntityId root = store::resolve_owner_chain(entity, summon_owners);
    if (const auto it = names.find(root); it != names.end()) return it->second;
    return std::to_string(static_cast<int32_t>(entity));
}

store::HashMap<std::string, EntityId> group_actors_by_name(const store::HashMap<EntityId, int64_t>& damage,
                                                           const store::HashMap<EntityId, std::string>& names,
                                                           const store::HashMap<EntityId, EntityId>& summon_owners) {
    // Members in the order met, with their summed damage.
    store::HashMap<std::string, std::vector<std::pair<EntityId, int64_t>>> groups;
    for (const auto& [actor, amount] : damage) {
        const EntityId root = store::resolve_owner_chain(actor, summon_owners);
        if (static_cast<int32_t>(root) <= 0) continue;
        auto& members = groups[actor_identity_entry(root, names, summon_owners)];
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == root; });
        if (it == members.end()) {
            members.emplace_back(root, amount);
        } else {
            it->second += amount;
        }
    }
    store::HashMap<std::string, EntityId> out;
    for (const auto& [key, members] : groups) {
        std::optional<EntityId> chosen;
        for (const auto& [id, sum] : members) {
            const auto name = names.find(id);
            if (name != names.end() && name->second == key) {
                chosen = id;
                break;
            }
        }
        if (!chosen) {
            const std::pair<EntityId, int64_t>* best = nullptr;
            for (const auto& member : members) {
                if (!best || member.second >= best->second) best = &member;
            }
            chosen = best->first;
        }
        out.emplace(key, *chosen);
    }
    return out;
}

}  // namespace analysis
