#include "analysis/summon_attribution.h"

#include <algorithm>
#include <array>
#include <shared_mutex>
#include <vector>

#include "analysis/skill_codes.h"

namespace analysis {
namespace {

using store::EntityId;


uint8_t summon_class_of_actor(const store::ActorRow& row, std::optional<uint32_t> mob_code,
                              std::vector<uint32_t>& codes) {
    codes.clear();
    for (const auto& [key, stats] : row.skills) codes.push_back(key.first);
    return summon_class_of(codes, mob_code);
}

const std::string* real_nickname(const NameTable& names, EntityId id) {
    auto it = names.find(id);
    if (it == names.end() || !is_real_nickname(it->second)) return nullptr;
    return &it->second;
}

int own_player_skill_count(const store::ActorRow& row) {
    int count = 0;
    for (const auto& [key, stats] : row.skills) {
        if (!key.second && is_player_skill_code(key.first) && !is_summon_skill_code(key.first)) ++count;
    }
    return count;
}

// `class_of_entity(s, owner)`: the owner's class by entity, if any.
// `s` is the store's data under the caller's read lock.
template <class ClassOfEntity>
AttributionMap infer_owners(const store::DataStorage& s, const ActorTable& actors, const NameTable& names,
                            const OwnerMap& summon_owners, ClassOfEntity class_of_entity,
                            const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                            const MobCodeLookup& mob_codes, OwnerNameClasses* name_classes) {
    AttributionMap result;
    if (actors.empty()) return result;
    std::vector<uint32_t> codes;
    // Each actor's summon class, worked out once for both walks (its codes
    // and mob code do not change under the lock); kUnasked until asked.
    constexpr int16_t kUnasked = -1;
    std::vector<int16_t> summon_classes(actors.size(), kUnasked);
    auto summon_class = [&](size_t at, EntityId actor, const store::ActorRow& row) {
        int16_t& known = summon_classes[at];
        if (known == kUnasked) known = summon_class_of_actor(row, mob_codes.find_locked(s, actor), codes);
        return static_cast<uint8_t>(known);
    };
    // The roster class of the owner's name, if it has a real one.
    auto class_of_name = [&](EntityId owner) -> uint8_t {
        auto work = [&]() -> uint8_t {
            const std::string* nickname = real_nickname(names, owner);
            if (!nickname) return kNoClass;
            auto it = class_by_name.find(*nickname);
            return it == class_by_name.end() ? kNoClass : it->second;
        };
        if (!name_classes) return work();
        auto [kept, made] = name_classes->try_emplace(owner, kNoClass);
        if (made) kept->second = work();
        return kept->second;
    };
    // Per class, its first owner and whether another followed: all the
    // question below asks. A table of sets, one per class, drew a seed and
    // one more as each class was met; later tables keep their seeds.
    struct ClassOwners {
        EntityId first = 0;
        bool met = false;
        bool several = false;
    };
    std::array<ClassOwners, 256> members{};
    store::skip_hash_seeds(1);

    // An id's mob code, boss and validated facts in one look-up of the
    // entity table (the mob codes from it only where they are the store's).
    auto facts_of = [&](EntityId id) {
        uint32_t facts = s.facts(id);
        if (!mob_codes.live()) {
            facts &= ~store::kHasMobCode;
            if (mob_codes.find_locked(s, id)) facts |= store::kHasMobCode;
        }
        return facts;
    };
    // Each actor's facts where it is its own owner, read in the first walk
    // for the second.
    constexpr uint32_t kUnread = UINT32_MAX;
    std::vector<uint32_t> actor_facts(actors.size(), kUnread);

    size_t at = 0;
    for (const auto& [actor, row] : actors) {
        const size_t here = at++;
        const EntityId owner = store::resolve_owner_chain(actor, summon_owners);
        const uint32_t facts = facts_of(owner);
        if (owner == actor) actor_facts[here] = facts;
        if (facts & (store::kHasMobCode | store::kFlagBoss)) continue;
        if (!(facts & store::kFlagValidated)) {
            if (summon_class(here, actor, row) != kNoClass) continue;
            if (own_player_skill_count(row) < 2) continue;
        }
        uint8_t cls = class_of_name(owner);
        if (cls == kNoClass) {
            if (const store::ClassIndex* known = class_of_entity(s, owner)) cls = *known;
        }
        // An entry holding 9 says nothing; fall through to the next source.
        if (cls == kNoClass) cls = row.class_index;
        if (cls == kNoClass) continue;
        ClassOwners& owners = members[cls];
        if (!owners.met) {
            store::skip_hash_seeds(1);
            owners = ClassOwners{owner, true, false};
        } else if (owners.first != owner) {
            owners.several = true;
        }
    }

    at = 0;
    for (const auto& [actor, row] : actors) {
        const size_t here = at++;
        const uint32_t facts = actor_facts[here] != kUnread ? actor_facts[here] : s.facts(actor);
        if ((facts & store::kFlagValidated) || summon_owners.contains(actor) || names.contains(actor)) continue;
        const uint8_t cls = summon_class(here, actor, row);
        if (cls == kNoClass) continue;
        const ClassOwners& group = members[cls];
        if (!group.met || group.several) continue;
        const EntityId player = group.first;
        if (!real_nickname(names, player)) continue;
        result[actor] = player;
    }
    return result;
}

}  // namespace

bool is_real_nickname(std::string_view nickname) {
    return std::any_of(nickname.begin(), nickname.end(), [](char c) { return c < '0' || c > '9'; });
}

AttributionMap infer_summon_owners_by_class(store::StoreLock& store, const ActorTable& actors, const NameTable& names,
                                            const OwnerMap& summon_owners,
                                            const store::HashMap<EntityId, store::ClassIndex>& class_by_entity,
                                            const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                            const MobCodeLookup& mob_codes, OwnerNameClasses* name_classes) {
    auto class_of_entity = [&](const store::DataStorage&, EntityId owner) -> const store::ClassIndex* {
        auto it = class_by_entity.find(owner);
        return it == class_by_entity.end() ? nullptr : &it->second;
    };
    std::shared_lock lock(store.mutex);
    return infer_owners(store.data, actors, names, summon_owners, class_of_entity, class_by_name, mob_codes,
                        name_classes);
}

AttributionMap infer_summon_owners_by_class(store::StoreLock& store, const ActorTable& actors, const NameTable& names,
                                            const OwnerMap& summon_owners,
                                            const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                            const MobCodeLookup& mob_codes) {
    std::shared_lock lock(store.mutex);
    return infer_summon_owners_by_class_locked(store.data, actors, names, summon_owners, class_by_name, mob_codes);
}

AttributionMap infer_summon_owners_by_class_locked(const store::DataStorage& s, const ActorTable& actors,
                                                   const NameTable& names, const OwnerMap& summon_owners,
                                                   const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                                   const MobCodeLookup& mob_codes, OwnerNameClasses* name_classes) {
    auto class_of_entity = [](const store::DataStorage& data, EntityId owner) { return data.class_by_entity.get(owner); };
    return infer_owners(s, actors, names, summon_owners, class_of_entity, class_by_name, mob_codes, name_classes);
}

}  // namespace analysis
