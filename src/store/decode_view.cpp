#include "store/decode_view.h"

#include "store/internal.h"

namespace store {
namespace {

// The facts from the last hit's, which most often has the same actor and target.
bool is_player_not_mob(const DataStorage& s, EntityId entity) {
    const uint32_t facts = s.hit_facts(entity);
    return !(facts & kHasMobCode) && (facts & (kFlagPlayer | kHasNickname));
}

}  // namespace

bool is_pvp_pair(const DataStorage& store, EntityId actor, EntityId target) {
    if (!is_player_not_mob(store, target)) return false;
    const uint32_t facts = store.hit_facts(actor);
    return (!(facts & kHasMobCode) && (facts & (kFlagPlayer | kHasNickname))) || (facts & kFlagSummon);
}

std::optional<int64_t> max_hp_in(const DataStorage& store, EntityId entity) {
    return internal::find_copy(store.max_hp, entity);
}

}  // namespace store
