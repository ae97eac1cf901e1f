#include "store/decode_view.h"

#include "store/internal.h"

namespace store {
namespace {

// The mob code is asked first: most hits land on mobs, which have one, and
// a key found ends its probe sooner than a key missing from two tables.
bool is_player_not_mob(const DataStorage& s, EntityId entity) {
    return !s.mob_codes.contains(entity) && is_player_in(s, entity);
}

}  // namespace

bool is_pvp_pair(const DataStorage& store, EntityId actor, EntityId target) {
    if (!is_player_not_mob(store, target)) return false;
    return is_player_not_mob(store, actor) || store.summons.contains(actor);
}

std::optional<int64_t> max_hp_in(const DataStorage& store, EntityId entity) {
    return internal::find_copy(store.max_hp, entity);
}

}  // namespace store
