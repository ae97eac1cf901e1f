#pragma once
// A fight's skill rows: one actor's per-skill figures on one target, with
// their hit samples and spec figures.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "store/containers.h"
#include "store/ids.h"

namespace store {

// One hit of a skill row: its time, its total and whether it was critical,
// in 12 bytes (a row holds two of them in itself). The time keeps 63 bits:
// one beyond them is held at the nearest end.
class HitSample {
public:
    HitSample() = default;
    HitSample(int64_t at_ms, int32_t total, bool crit) : amount(total) {
        constexpr int64_t kMost = INT64_MAX / 2, kLeast = INT64_MIN / 2;
        const int64_t at = std::clamp(at_ms, kLeast, kMost);
        const uint64_t packed = (static_cast<uint64_t>(at) << 1) | (crit ? 1u : 0u);
        std::memcpy(time_, &packed, sizeof packed);
    }
    int64_t at_ms() const { return static_cast<int64_t>(packed()) >> 1; }
    bool crit() const { return (packed() & 1u) != 0; }

    int32_t amount = 0;

private:
    // Time and crit mark as bytes: 4-byte alignment, one unaligned load.
    uint64_t packed() const {
        uint64_t packed;
        std::memcpy(&packed, time_, sizeof packed);
        return packed;
    }
    unsigned char time_[8] = {};
};
static_assert(sizeof(HitSample) == 12);

// The figures of a skill row's hits that carried spec marks.
struct SpecFigures {
    uint32_t spec_hits[5] = {};
    uint64_t spec_damage[5] = {};
    int32_t spec_min[5] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t spec_max[5] = {};
    bool spec_seen[5] = {};
};

// A row's spec figures. The marks follow from the skill code, so nearly
// every row's marked hits all carry the same marks, and then each of those
// marks has the same figures: one set of them is kept in the slot itself. A
// block is made only when a hit brings other marks, or for an edit. Copies
// are deep.
class SpecSlot {
public:
    SpecSlot() = default;
    SpecSlot(const SpecSlot& other) : held_(other.held_), hits_(other.hits_), min_(other.min_), max_(other.max_),
                                      marks_(other.marks_) {
        if (holds_block()) held_.block = new SpecFigures(*other.held_.block);
    }
    SpecSlot(SpecSlot&& other) noexcept : SpecSlot() { swap(other); }
    SpecSlot& operator=(const SpecSlot& other) {
        if (this != &other) {
            SpecSlot copy(other);
            swap(copy);
        }
        return *this;
    }
    SpecSlot& operator=(SpecSlot&& other) noexcept {
        swap(other);
        return *this;
    }
    ~SpecSlot() {
        if (holds_block()) delete held_.block;
    }

    // Figures of `hits` hits that all carried `marks` (bits 0-4, not none).
    static SpecSlot same_marks(uint8_t marks, uint32_t hits, uint64_t damage, int32_t min, int32_t max) {
        SpecSlot slot;
        slot.marks_ = marks & 0x1F;
        slot.hits_ = hits;
        slot.held_.damage = damage;
        slot.min_ = min;
        slot.max_ = max;
        return slot;
    }

    bool any() const { return marks_ != 0; }
    SpecFigures get() const;
    SpecFigures& edit();
    // Counts one hit of `amount` for each mark k whose bit k is set in `marks`.
    void add_hit(uint8_t marks, int32_t amount);

private:
    // 0: no figures; kBlock: the figures' block; else the marks (bits 0-4)
    // that every marked hit carried, each with the figures below.
    static constexpr uint8_t kBlock = 0x80;
    bool holds_block() const { return marks_ == kBlock; }
    void swap(SpecSlot& other) noexcept {
        std::swap(held_, other.held_);
        std::swap(hits_, other.hits_);
        std::swap(min_, other.min_);
        std::swap(max_, other.max_);
        std::swap(marks_, other.marks_);
    }
    union Held {
        uint64_t damage = 0;
        SpecFigures* block;
    };
    Held held_;
    uint32_t hits_ = 0;
    int32_t min_ = INT32_MAX;
    int32_t max_ = 0;
    uint8_t marks_ = 0;
};

// The figures of a skill row that most rows never need: the rarer hit marks,
// multi-hits, regeneration and spec figures unlike the row's own. A row makes
// room for them on its first hit that needs one, so the others stay small.
struct SkillExtras {
    uint32_t block = 0, parry = 0, perfect = 0, def_perfect = 0, double_hit = 0, endure = 0, restore = 0, smite = 0,
             powershard = 0;
    uint32_t multi_hit_count = 0;
    uint32_t multi_hit_damage = 0;
    uint32_t multi_hit_hits = 0;
    int32_t regen = 0;

private:
    friend struct SkillStats;
    // Read through SkillStats::spec().
    SpecSlot spec_;
};

// Per-skill figures. Sums saturate at the ends of their widths instead of
// wrapping. The skill code and the dot mark are the row's key in its table.
// Copies are deep, but the hit samples are shared.
struct SkillStats {
    uint32_t hits = 0;
    uint32_t damage = 0;
    int32_t min_amount = INT32_MAX;
    int32_t max_amount = 0;
    uint32_t crit = 0, back = 0, front = 0;
    SharedList<HitSample> hit_samples;

    SkillStats() = default;
    SkillStats(const SkillStats& other);
    SkillStats(SkillStats&& other) noexcept = default;
    SkillStats& operator=(const SkillStats& other);
    SkillStats& operator=(SkillStats&& other) noexcept = default;
    ~SkillStats() = default;

    // All zero while no hit needed them.
    const SkillExtras& extras() const { return extras_ ? *extras_ : no_extras(); }
    SkillExtras& edit_extras() {
        if (!extras_) extras_ = std::make_unique<SkillExtras>();
        return *extras_;
    }

    // The figures of the hits that carried spec marks. The marks follow from
    // the skill code, so on most rows every hit carried the same ones and
    // brought no multi-hit damage: then the spec figures are the row's own
    // (hits, damage, least and most), and only the marks are kept.
    SpecFigures spec() const;
    // Counts a hit's marks; called before the hit is added to the row's own
    // figures. `plain` is true when the hit's total is its amount alone.
    void count_spec(uint8_t marks, int32_t amount, bool plain);
    // Adds the figures of `from`, its hits after this row's own.
    void fold(const SkillStats& from);

private:
    static const SkillExtras& no_extras();
    // The marks every hit of the row carried, kept in the sample list's
    // spare byte; 0 when the figures are in the extras or there are none.
    uint8_t same_marks() const { return hit_samples.tag(); }
    void keep_spec_apart();
    std::unique_ptr<SkillExtras> extras_;
};

// One actor's per-skill rows on one target, keyed by (code, dot) and kept in
// that order in one block that starts with the count: an actor uses few
// skills on a target, and a long session keeps a table per target and actor,
// so the table itself is one pointer and the small blocks come from a pool.
// Rows are moved as bytes (a row holds no pointer into itself), so an insert
// shifts the rows after it with one memmove. An insert may move the rows:
// hold no reference to one across an insert.
class SkillTable {
public:
    using key_type = std::pair<SkillCode, bool>;
    using value_type = std::pair<key_type, SkillStats>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    SkillTable() = default;
    SkillTable(const SkillTable& other);
    SkillTable(SkillTable&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SkillTable& operator=(SkillTable other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SkillTable();

    std::pair<iterator, bool> try_emplace(const key_type& key) {
        const size_t n = size();
        value_type* rows = data();
        const size_t at = place_of(rows, n, key);
        if (at < n && rows[at].first == key) return {rows + at, false};
        return {insert_at(at, key), true};
    }
    SkillStats& operator[](const key_type& key) { return try_emplace(key).first->second; }
    iterator find(const key_type& key) {
        const size_t n = size();
        value_type* rows = data();
        const size_t at = place_of(rows, n, key);
        return at < n && rows[at].first == key ? rows + at : rows + n;
    }
    const_iterator find(const key_type& key) const { return const_cast<SkillTable*>(this)->find(key); }
    bool contains(const key_type& key) const { return find(key) != end(); }
    SkillStats& at(const key_type& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("SkillTable::at");
        return it->second;
    }
    const SkillStats& at(const key_type& key) const { return const_cast<SkillTable*>(this)->at(key); }

    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }

private:
    struct Block {
        uint32_t size = 0;
        uint32_t capacity = 0;
    };
    static_assert(sizeof(Block) % alignof(value_type) == 0);

    value_type* data() const {
        return block_ ? reinterpret_cast<value_type*>(reinterpret_cast<unsigned char*>(block_) + sizeof(Block))
                      : nullptr;
    }
    // The first row whose key is not less than `key`: a scan over the few
    // rows most tables hold, a halving search over the rest.
    static size_t place_of(const value_type* rows, size_t n, const key_type& key) {
        const uint64_t want = packed(key);
        size_t low = 0;
        while (n - low > 8) {
            const size_t mid = low + (n - low) / 2;
            if (packed(rows[mid].first) < want) {
                low = mid + 1;
            } else {
                if (packed(rows[mid].first) == want) return mid;
                n = mid;
            }
        }
        while (low < n && packed(rows[low].first) < want) ++low;
        return low;
    }
    static uint64_t packed(const key_type& key) { return (static_cast<uint64_t>(key.first) << 1) | key.second; }
    value_type* insert_at(size_t at, const key_type& key);
    static Block* allocate(uint32_t capacity);
    static void release(Block* block) noexcept;
    Block* block_ = nullptr;
};

}  // namespace store
