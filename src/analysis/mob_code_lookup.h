#pragma once
// The mob codes a pass asks about, read from the store's own table one id at
// a time (each look-up under its own read lock), or from a copy the caller
// already holds. A pass asks about a few ids; copying the table cost as much
// as every entity the session ever saw.

#include <cstddef>
#include <optional>
#include <shared_mutex>

#include "store/data_storage.h"
#include "store/registry.h"

namespace analysis {

class MobCodeLookup {
public:
    using Copy = store::HashMap<store::EntityId, store::MobCode>;

    // The live table. Draws the hash seed the table copy used to draw, so the
    // tables made after it keep their seeds and orders (saved answers with
    // them).
    static MobCodeLookup live(store::StoreLock& store) {
        (void)store::next_hash_seed();
        return MobCodeLookup(&store, nullptr);
    }
    // A copy the caller holds and keeps alive while this is used.
    MobCodeLookup(const Copy& copy) : copy_(&copy) {}  // NOLINT(google-explicit-constructor)

    std::optional<store::MobCode> find(store::EntityId id) const {
        if (copy_) {
            auto it = copy_->find(id);
            if (it == copy_->end()) return std::nullopt;
            return it->second;
        }
        return store::mob_code_of(*store_, id);
    }
    bool contains(store::EntityId id) const { return find(id).has_value(); }
    // The same answer where the caller already holds the store's read lock
    // (`s` is the locked store's data).
    std::optional<store::MobCode> find_locked(const store::DataStorage& s, store::EntityId id) const {
        if (copy_) return find(id);
        auto it = s.mob_codes.find(id);
        if (it == s.mob_codes.end()) return std::nullopt;
        return it->second;
    }
    // Whether it reads the store's own table (so an id has a code exactly
    // where the entity holds store::kHasMobCode).
    bool live() const { return copy_ == nullptr; }
    size_t size() const {
        if (copy_) return copy_->size();
        std::shared_lock lock(store_->mutex);
        return store_->data.mob_codes.size();
    }

private:
    MobCodeLookup(store::StoreLock* store, const Copy* copy) : store_(store), copy_(copy) {}
    store::StoreLock* store_ = nullptr;
    const Copy* copy_ = nullptr;
};

}  // namespace analysis
