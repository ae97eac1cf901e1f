// The store's hashed tables: their seeds, and the entity table's growth and
// the places of its names.
#include <atomic>
#include <bit>
#include <cstring>

#include "store/containers.h"
#include "store/entity_table.h"

namespace store {

// Each table still draws a seed of its own, but the sequence starts from a
// constant: a run's table orders, and so its instruction counts and the
// order floating-point sums are taken in, are the same from run to run.
namespace {
constexpr uint64_t kSeedStep = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kMainSeedStart = 0x6a09e667f3bcc908ULL;
constexpr uint64_t kSideSeedStart = 0xbb67ae8584caa73bULL;
thread_local uint64_t main_seed_state = kMainSeedStart;
thread_local uint64_t side_seed_state = kSideSeedStart;
thread_local bool side_seeds = false;

// The sequence the tables made now draw from. A cache's skips and counts
// go to the same one, so work run beside the main sequence moves it by
// nothing, whether it is answered from a cache or worked out.
uint64_t& seed_state_in_use() { return side_seeds ? side_seed_state : main_seed_state; }
}  // namespace

uint64_t next_hash_seed() {
    uint64_t& state = seed_state_in_use();
    state += kSeedStep;
    return mix64(state);
}

// The step is odd, so the count is the distance travelled times its inverse
// modulo 2^64.
uint64_t hash_seeds_drawn() {
    uint64_t inverse = kSeedStep;  // Newton's iteration: 3, 6, 12, 24, 48, 96 bits
    for (int i = 0; i < 5; ++i) inverse *= 2 - kSeedStep * inverse;
    const uint64_t start = side_seeds ? kSideSeedStart : kMainSeedStart;
    return (seed_state_in_use() - start) * inverse;
}

void skip_hash_seeds(uint64_t count) { seed_state_in_use() += count * kSeedStep; }

bool side_hash_seeds_on() { return side_seeds; }

SideHashSeeds::SideHashSeeds() : outer_(!side_seeds) { side_seeds = true; }

SideHashSeeds::SideHashSeeds(uint64_t stream) : SideHashSeeds() {
    if (!outer_) return;
    restore_ = true;
    saved_ = side_seed_state;
    side_seed_state = mix64(kSideSeedStart ^ mix64(stream + kSeedStep));
}

SideHashSeeds::~SideHashSeeds() {
    if (!outer_) return;
    side_seeds = false;
    if (restore_) side_seed_state = saved_;
}

size_t SeededHash::operator()(std::string_view text) const noexcept {
    uint64_t h = mix64(seed ^ (text.size() * 0x9e3779b97f4a7c15ULL));
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, text.data() + i, 8);
        h = mix64(h ^ chunk);
    }
    // The last 0..7 bytes as a little-endian word, read as two loads of a
    // fixed width that may overlap: a copy of a variable length is a call.
    static_assert(std::endian::native == std::endian::little);
    const char* rest = text.data() + i;
    const size_t left = text.size() - i;
    uint64_t tail = 0;
    if (left >= 4) {
        uint32_t low = 0, high = 0;
        std::memcpy(&low, rest, 4);
        std::memcpy(&high, rest + left - 4, 4);
        tail = low | uint64_t{high} << (8 * (left - 4));
    } else if (left >= 2) {
        uint16_t low = 0, high = 0;
        std::memcpy(&low, rest, 2);
        std::memcpy(&high, rest + left - 2, 2);
        tail = low | uint64_t{high} << (8 * (left - 2));
    } else if (left == 1) {
        tail = static_cast<uint8_t>(rest[0]);
    }
    return mix64(h ^ tail ^ 0xff51afd7ed558ccdULL);
}

// ---------------------------------------------------------------------------
// The entity table.

// Each table's stamps start a range of their own, far above the edits one
// table sees, so no two tables (of any thread) share a value.
uint64_t fresh_roster_stamp() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed) << 40;
}

void EntityTable::release(size_t slot) {
    const uint32_t at = slots_[slot].record;
    slots_[slot].record = kErasedSlot;
    --used_;
    ++erased_;
    records_[at] = EntityRecord{};
    if (at + 1 == records_.size()) {
        records_.pop_back();
    } else {
        free_.push_back(at);
    }
}

void EntityTable::regrow() {
    size_t capacity = 8;
    while (capacity < (used_ + 1) * 2) capacity *= 2;
    std::vector<Slot> grown(capacity, Slot{0, kFreeSlot, 0});
    for (const Slot& held : slots_) {
        if (held.record == kFreeSlot || held.record == kErasedSlot) continue;
        size_t slot = first_slot_in(held.id, capacity);
        while (grown[slot].record != kFreeSlot) slot = (slot + 1) & (capacity - 1);
        grown[slot] = held;
    }
    slots_ = std::move(grown);
    capacity_ = capacity;
    erased_ = 0;
}

uint32_t EntityTable::take_name() {
    if (free_names_.empty()) {
        names_.push_back(std::string());
        return names_.size() - 1;
    }
    const uint32_t place = free_names_.back();
    free_names_.pop_back();
    return place;
}

void EntityTable::drop_name(uint32_t place) {
    std::string().swap(names_[place]);
    free_names_.push_back(place);
}

}  // namespace store
