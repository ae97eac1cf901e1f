#include "store/data_storage.h"

#include <cstring>

#include "common/clock.h"
#include "store/internal.h"

namespace store {
namespace {

using WriteLock = std::unique_lock<StoreMutex>;

}  // namespace

// ---------------------------------------------------------------------------
// Hashing.

// Each table still draws a seed of its own, but the sequence starts from a
// constant: a run's table orders, and so its instruction counts and the
// order floating-point sums are taken in, are the same from run to run.
uint64_t next_hash_seed() {
    thread_local uint64_t state = 0x6a09e667f3bcc908ULL;
    state += 0x9e3779b97f4a7c15ULL;
    return mix64(state);
}

size_t SeededHash::operator()(std::string_view text) const noexcept {
    uint64_t h = mix64(seed ^ (text.size() * 0x9e3779b97f4a7c15ULL));
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, text.data() + i, 8);
        h = mix64(h ^ chunk);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    return mix64(h ^ tail ^ 0xff51afd7ed558ccdULL);
}

// ---------------------------------------------------------------------------
// Fights.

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
