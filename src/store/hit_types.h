#pragma once
// What the store keeps of one hit: the packet as the damage decoding hands it
// over, the ledger of every target's hits, and the incoming hits and heals.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/hit_special.h"
#include "store/ids.h"

namespace store {

inline constexpr size_t kHitLedgerLimit = 262'144;
inline constexpr size_t kIncomingHitLimit = 262'144;
inline constexpr size_t kPendingHealLimit = 512;
inline constexpr size_t kHealLogLimit = 20'000;

// The special-hit codes of one hit, in the order they were found. Kept inline:
// a damage record sets at most eight (two of the one-byte flags, three or two
// of the layout's, two of the second byte's, the critical mark), so a hit
// carries them without a heap block.
class HitSpecials {
public:
    static constexpr size_t kCapacity = 12;
    using value_type = uint8_t;
    using const_iterator = const uint8_t*;
    using iterator = const_iterator;

    HitSpecials() = default;
    HitSpecials(std::initializer_list<uint8_t> codes) {
        for (uint8_t code : codes) push_back(code);
    }
    HitSpecials(std::initializer_list<HitSpecial> specials) {
        for (HitSpecial special : specials) push_back(special);
    }
    // Codes past the capacity are not kept; no decoder sets that many.
    void push_back(uint8_t code) {
        if (count_ < kCapacity) codes_[count_++] = code;
    }
    void push_back(HitSpecial special) { push_back(code_of(special)); }
    const uint8_t* begin() const { return codes_; }
    const uint8_t* end() const { return codes_ + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(uint8_t code) const { return std::find(begin(), end(), code) != end(); }
    bool contains(HitSpecial special) const { return contains(code_of(special)); }
    bool operator==(const HitSpecials& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    uint8_t codes_[kCapacity] = {};
    uint8_t count_ = 0;
};

struct HitPacket {
    // The frame's bytes: the decoder lends them for the record_hit call, and
    // they are copied into `raw` only when the packet is held for later.
    std::span<const uint8_t> frame;
    std::vector<uint8_t> raw;
    uint64_t seq = 0;
    int64_t at_ms = 0;
    EntityId actor_id = 0;
    EntityId target_id = 0;
    int32_t amount = 0;
    SkillCode skill_code = 0;
    uint32_t damage_type = 0;
    uint32_t multi_hits = 0;
    int32_t multi_damage = 0;
    int32_t regen = 0;
    uint32_t owner_hint = 0;
    bool dot = false;
    bool spec_flags[5] = {};
    uint8_t resource_kind = 0;
    HitSpecials specials;
};

// Laid out without padding in 56 bytes: a long session keeps a quarter of a
// million. The packet's actor is `source_actor`; its target is the ledger's
// (packet_of puts it back), and its specials are kept as a set of codes:
// the decoders set codes 0 to 12 (HitSpecial), each at most once, and the rows count
// them without regard to order.
struct LedgerHit {
    uint64_t seq = 0;
    int64_t at_ms = 0;
    int32_t amount = 0;
    SkillCode skill_code = 0;
    uint32_t damage_type = 0;
    uint32_t multi_hits = 0;
    int32_t multi_damage = 0;
    int32_t regen = 0;
    uint32_t owner_hint = 0;
    EntityId source_actor = 0;
    EntityId attributed_actor = 0;
    uint16_t special_codes = 0;  // bit k: code k among the packet's specials
    uint8_t spec_marks : 5 = 0;  // bit k: the packet's spec_flags[k]
    uint8_t dot : 1 = 0;
    uint8_t resource_kind = 0;
};
static_assert(sizeof(LedgerHit) == 56);
// The largest special code a ledger hit keeps.
inline constexpr uint8_t kLedgerSpecialCodeLimit = 15;

// A target's ledger hits in arrival order, appended in blocks that never
// move: growing one array per target would copy every hit again at each
// doubling. The first block is small, for the many targets hit only a few
// times; the next ones hold about 2 KiB of hits each.
class LedgerHits {
    struct Block;

public:
    template <class Hit>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = LedgerHit;
        using difference_type = std::ptrdiff_t;
        using pointer = Hit*;
        using reference = Hit&;
        basic_iterator() = default;
        basic_iterator(Block* block, uint32_t place) : block_(block), place_(place) {}
        reference operator*() const { return block_->items()[place_]; }
        pointer operator->() const { return &block_->items()[place_]; }
        basic_iterator& operator++() {
            if (++place_ == block_->size && block_->next) {
                block_ = block_->next;
                place_ = 0;
            }
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const basic_iterator& other) const {
            return block_ == other.block_ && place_ == other.place_;
        }

    private:
        Block* block_ = nullptr;
        uint32_t place_ = 0;
    };
    using iterator = basic_iterator<LedgerHit>;
    using const_iterator = basic_iterator<const LedgerHit>;
    using value_type = LedgerHit;

    LedgerHits() = default;
    LedgerHits(const LedgerHits& other) {
        for (const LedgerHit& hit : other) push_back(hit);
    }
    LedgerHits(LedgerHits&& other) noexcept
        : first_(std::exchange(other.first_, nullptr)), last_(std::exchange(other.last_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    LedgerHits& operator=(LedgerHits other) noexcept {
        std::swap(first_, other.first_);
        std::swap(last_, other.last_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~LedgerHits() {
        for (Block* block = first_; block;) {
            Block* next = block->next;
            ::operator delete(block);
            block = next;
        }
    }

    void push_back(const LedgerHit& hit) { emplace_back() = hit; }
    // A new default hit at the end, for the caller to fill in place.
    LedgerHit& emplace_back() {
        if (!last_ || last_->size == last_->capacity) {
            Block* block = allocate(last_ ? kNextCapacity : kFirstCapacity);
            (last_ ? last_->next : first_) = block;
            last_ = block;
        }
        ++size_;
        return *std::construct_at(&last_->items()[last_->size++]);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Walks the blocks: for the occasional look-up, not for a pass.
    LedgerHit& operator[](size_t i) {
        Block* block = first_;
        while (i >= block->size) {
            i -= block->size;
            block = block->next;
        }
        return block->items()[i];
    }
    const LedgerHit& operator[](size_t i) const { return const_cast<LedgerHits&>(*this)[i]; }
    LedgerHit& front() { return first_->items()[0]; }
    const LedgerHit& front() const { return first_->items()[0]; }
    LedgerHit& back() { return last_->items()[last_->size - 1]; }
    const LedgerHit& back() const { return last_->items()[last_->size - 1]; }
    // The hits from the `from`th on, a block at a time to reach it.
    const_iterator from(size_t from) const {
        if (from >= size_) return end();
        Block* block = first_;
        while (from >= block->size) {
            from -= block->size;
            block = block->next;
        }
        return {block, static_cast<uint32_t>(from)};
    }
    // Every block holds at least one hit, so an empty list has no block.
    iterator begin() { return {first_, 0}; }
    iterator end() { return last_ ? iterator(last_, last_->size) : iterator(); }
    const_iterator begin() const { return {first_, 0}; }
    const_iterator end() const { return last_ ? const_iterator(last_, last_->size) : const_iterator(); }

private:
    static_assert(std::is_trivially_copyable_v<LedgerHit> && std::is_trivially_destructible_v<LedgerHit>);
    struct Block {
        Block* next = nullptr;
        uint32_t size = 0;
        uint32_t capacity = 0;
        LedgerHit* items() { return reinterpret_cast<LedgerHit*>(this + 1); }
    };
    static_assert(sizeof(Block) % alignof(LedgerHit) == 0);
    static constexpr uint32_t kFirstCapacity = 8;
    static constexpr uint32_t kNextCapacity = (2048 - sizeof(Block)) / sizeof(LedgerHit);

    static Block* allocate(uint32_t capacity) {
        Block* block = new (::operator new(sizeof(Block) + capacity * sizeof(LedgerHit))) Block;
        block->capacity = capacity;
        return block;
    }
    Block* first_ = nullptr;
    Block* last_ = nullptr;
    size_t size_ = 0;
};

// A stamp never given before: see HitLedger::stamp.
uint64_t next_ledger_stamp();

struct HitLedger {
    LedgerHits hits;
    bool complete = true;
    // Names the hits as they stand, but for the ones appended since: a new
    // ledger takes a stamp never given before, and so must every change of
    // a hit it holds (an attribution credited anew).
    uint64_t stamp = next_ledger_stamp();
};

struct IncomingHit {
    int64_t ts_ms = 0;
    EntityId player = 0;
    int64_t amount = 0;
};

struct HealEvent {
    uint64_t amount = 0;
    uint64_t eff = 0;
    int64_t ts_ms = 0;
    EntityId healer = 0;
    EntityId target = 0;
    SkillCode skill_code = 0;
};

struct PendingHeal {
    int64_t amount = 0;
    int64_t ts_ms = 0;
    uint64_t heal_log_index = 0;
    EntityId healer = 0;
    EntityId target = 0;
};

}  // namespace store
