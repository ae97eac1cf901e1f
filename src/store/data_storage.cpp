#include "store/data_storage.h"

#include <algorithm>

#include "common/clock.h"
#include "store/internal.h"

namespace store {

// ---------------------------------------------------------------------------
// Fights.

const ActorTable::Map& ActorTable::empty_rows() {
    static const Map empty;
    return empty;
}

uint64_t ActorTable::next_stamp() {
    // Tables are changed on any thread (the store's under its lock, a pass's
    // own copies without), so the counter is shared and atomic.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t FightTable::fresh_era() {
    // Unique across tables, so a mark never matches another table's log.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void FightTable::log_id(EntityId id) {
    // The entries before the last mark are only for readers that lag; when
    // they pile up they go, and such a reader reads all again.
    const uint64_t sealed = sealed_.load(std::memory_order_relaxed);
    if (sealed - base_ > 4096 + map_.size()) {
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(sealed - base_));
        base_ = sealed;
    }
    log_.push_back(id);
}

void FightTable::renew() {
    era_ = fresh_era();
    base_ += log_.size();
    log_.clear();
    sealed_.store(base_, std::memory_order_relaxed);
}

void FightTable::renew_past(const FightTable& from) {
    renew();
    base_ = std::max(base_, from.base_ + from.log_.size());
    sealed_.store(base_, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Store, clock, connection.

StoreHandle new_data_storage() { return std::make_shared<StoreLock>(); }

int64_t store_now_ms() { return common::current_time_ms(); }

void set_game_flow(StoreLock& store, const GameFlow& flow) {
    internal::WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.game_flow && *s.game_flow == flow) return;
    s.game_flow = flow;
    s.ever_validated_players.clear();
    s.identity_generation += 1;
}

}  // namespace store
