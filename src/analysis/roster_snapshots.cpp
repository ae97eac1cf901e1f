/*
 * Copies names and entity ids out of the store for an analysis pass, and gives the pass a name
 * table it can read and edit. Each set builder holds one shared lock for its whole walk and
 * returns a set of its own, so the result stays usable after the lock is gone. PassNames works
 * either on a table of its own or on one kept between passes. `take` refills the kept table when
 * the roster stamp has moved, and `order` lays out its ids only when first asked.
 */
#include "analysis/roster_snapshots.h"

#include <shared_mutex>
#include <utility>

namespace analysis {

using ReadLock = std::shared_lock<store::StoreMutex>;

store::HashSet<std::string> collect_party_nicknames(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    store::HashSet<std::string> names(s.bound_party_names.begin(), s.bound_party_names.end());
    for (const auto& [name, cls] : s.class_by_name) names.insert(name);
    for (const auto& [entity, name] : s.nicknames) {
        // The test is per entity, so a name held by several entities gets in as soon as one of
        // them passes.
        if (store::actor_region(s, entity)) names.insert(name);
    }
    return names;
}

store::HashSet<store::EntityId> clone_store_id_list(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    return store::HashSet<store::EntityId>(store.data.live_party.begin(), store.data.live_party.end());
}

store::HashSet<store::EntityId> collect_flagged_player_ids(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    store::HashSet<store::EntityId> ids;
    for (const auto& [entity, name] : std::as_const(store.data).nicknames) {
        if (store::actor_identity_flags(store.data, entity)) ids.insert(entity);
    }
    return ids;
}

store::HashSet<std::string> party_name_set(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    store::HashSet<std::string> names(s.bound_party_names.begin(), s.bound_party_names.end());
    for (const auto& [name, cls] : s.class_by_name) names.insert(name);
    for (const auto& [entity, name] : s.nicknames) {
        if (store::is_party_room_member(s, entity)) names.insert(name);
    }
    return names;
}

store::HashSet<store::EntityId> known_outsider_ids(store::StoreLock& store) {
    ReadLock lock(store.mutex);
    store::HashSet<store::EntityId> ids;
    for (const auto& [entity, name] : std::as_const(store.data).nicknames) {
        if (store::is_foreign_player(store.data, entity)) ids.insert(entity);
    }
    return ids;
}

// Dropping `kept_` first sends later writes to the pass's own table and leaves the kept one
// untouched.
PassNames& PassNames::operator=(NameTable table) {
    kept_ = nullptr;
    own_.emplace(std::move(table));
    return *this;
}

// Takes no lock itself and stores a pointer to `kept`, which must therefore outlive its use here.
void PassNames::take(KeptNames& kept, const store::DataStorage& s) {
    const uint64_t stamp = s.entities.roster_edits();
    if (kept.stamp != stamp || !kept.table) {
        store::SideHashSeeds side;
        if (!kept.table) kept.table.emplace();
        kept.table->clear();
        kept.walk.clear();
        for (const auto& [id, name] : std::as_const(s).nicknames) {
            kept.table->try_emplace(id, name);
            // Records the store's walk order, which `order` later replays as its insertion order.
            kept.walk.push_back(id);
        }
        kept.stamp = stamp;
    }
    kept_ = &kept;
    own_.reset();
    // The copy's seed, for the layout made at the first walk.
    order_seed_ = store::DrawnSeed{store::next_hash_seed()};
    laid_out_ = false;
    // The seed the copy's move into the pass drew.
    store::skip_hash_seeds(1);
}

// Needs a prior `take`, as the first call reads `kept_`; later calls return the same set until the
// next `take`.
const store::IdSet& PassNames::order() const {
    if (!laid_out_) {
        // The copy's layout: reserved for all, filled in the table's order.
        store::IdSet order(order_seed_);
        order.reserve(kept_->walk.size());
        for (store::EntityId id : kept_->walk) order.insert(id);
        order_.swap(order);
        laid_out_ = true;
    }
    return order_;
}

std::string& PassNames::operator[](store::EntityId id) {
    if (!kept_) {
        if (!own_) own_.emplace();
        return (*own_)[id];
    }
    (void)order();
    // The layout must exist before this insert, or the first `order` call would swap the new id
    // away.
    order_.insert(id);
    // The caller may now change the name, so the kept table can differ from the store. With stamp
    // 7 cleared, the next `take` refills even if the store still reports 7.
    kept_->stamp.reset();
    return (*kept_->table)[id];
}

const NameTable& PassNames::table() const {
    if (kept_) return *kept_->table;
    if (own_) return *own_;
    static const NameTable kNone = [] {
        store::SideHashSeeds side;
        return NameTable();
    }();
    return kNone;
}

std::string actor_display_name(store::EntityId actor, const store::HashMap<store::EntityId, std::string>& names,
                               const store::HashMap<store::EntityId, store::EntityId>& owners) {
    if (const auto it = names.find(actor); it != names.end()) return it->second;
    const store::EntityId root = store::resolve_owner_chain(actor, owners);
    if (const auto it = names.find(root); it != names.end()) return it->second;
    // The cast makes large ids negative: 4294967295 prints as "-1".
    return std::to_string(static_cast<int32_t>(actor));
}

}  // namespace analysis
