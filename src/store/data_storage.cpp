#include "store/data_storage.h"

#include "common/clock.h"
#include "store/internal.h"

namespace store {
namespace {

using WriteLock = std::unique_lock<StoreMutex>;

}  // namespace

// ---------------------------------------------------------------------------
// Fights.

namespace {

void count_spec_hit(SpecFigures& figures, int k, int32_t amount) {
    figures.spec_hits[k] = internal::saturating_step(figures.spec_hits[k], 1);
    figures.spec_damage[k] = internal::saturating_step(figures.spec_damage[k], amount);
    figures.spec_min[k] = std::min(figures.spec_min[k], amount);
    figures.spec_max[k] = std::max(figures.spec_max[k], amount);
    figures.spec_seen[k] = true;
}

void count_spec_hit(SpecFigures& figures, uint8_t marks, int32_t amount) {
    for (int k = 0; k < 5; ++k) {
        if (marks & (1u << k)) count_spec_hit(figures, k, amount);
    }
}

}  // namespace

SpecFigures SpecSlot::get() const {
    if (holds_block()) return *held_.block;
    SpecFigures figures;
    for (int k = 0; k < 5; ++k) {
        if ((marks_ & (1u << k)) == 0) continue;
        figures.spec_hits[k] = hits_;
        figures.spec_damage[k] = held_.damage;
        figures.spec_min[k] = min_;
        figures.spec_max[k] = max_;
        figures.spec_seen[k] = true;
    }
    return figures;
}

SpecFigures& SpecSlot::edit() {
    if (!holds_block()) {
        const SpecFigures figures = get();
        held_.block = new SpecFigures(figures);
        marks_ = kBlock;
    }
    return *held_.block;
}

void SpecSlot::add_hit(uint8_t marks, int32_t amount) {
    marks &= 0x1F;
    if (marks == 0) return;
    if (marks_ == 0) marks_ = marks;
    if (marks_ != marks) {
        count_spec_hit(edit(), marks, amount);
        return;
    }
    // The same steps as count_spec_hit, once for all the marks.
    hits_ = internal::saturating_step(hits_, 1);
    held_.damage = internal::saturating_step(held_.damage, amount);
    min_ = std::min(min_, amount);
    max_ = std::max(max_, amount);
}

const ActorTable::Map& ActorTable::empty_rows() {
    static const Map empty;
    return empty;
}

// ---------------------------------------------------------------------------
// Store, clock, connection.

StoreHandle new_data_storage() { return std::make_shared<StoreLock>(); }

int64_t store_now_ms() { return common::current_time_ms(); }

void set_game_flow(StoreLock& store, const GameFlow& flow) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.game_flow && *s.game_flow == flow) return;
    s.game_flow = flow;
    s.ever_validated_players.clear();
    s.identity_generation += 1;
}

}  // namespace store
