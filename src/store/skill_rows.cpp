// A fight's skill rows: their spec figures and the folding of one row into
// another.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "store/internal.h"
#include "store/skill_rows.h"

namespace store {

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

SkillStats::SkillStats(const SkillStats& other)
    : hits(other.hits), damage(other.damage), min_amount(other.min_amount), max_amount(other.max_amount),
      crit(other.crit), back(other.back), front(other.front), hit_samples(other.hit_samples),
      extras_(other.extras_ ? std::make_unique<SkillExtras>(*other.extras_) : nullptr) {}

SkillStats& SkillStats::operator=(const SkillStats& other) {
    if (this != &other) *this = SkillStats(other);
    return *this;
}

const SkillExtras& SkillStats::no_extras() {
    static const SkillExtras none{};
    return none;
}

SpecFigures SkillStats::spec() const {
    if (const uint8_t marks = same_marks()) {
        return SpecSlot::same_marks(marks, hits, damage, min_amount, max_amount).get();
    }
    return extras().spec_.get();
}

void SkillStats::keep_spec_apart() {
    const uint8_t marks = same_marks();
    if (marks == 0) return;
    edit_extras().spec_ = SpecSlot::same_marks(marks, hits, damage, min_amount, max_amount);
    hit_samples.set_tag(0);
}

namespace {

// The blocks of tables of up to kMostPooled rows, carved from slabs and kept
// on a free list per capacity: a long session makes a table per target and
// actor and grows most of them a row at a time, and a malloc call and header
// per block cost more than the rows' own writes. A freed block is the next
// table's of its capacity; the slabs are kept for the life of the process.
// Tables are dropped on the readers' threads too, hence the lock.
class RowBlockPool {
public:
    static constexpr uint32_t kMostPooled = 8;

    void* take(uint32_t capacity, size_t bytes) {
        std::lock_guard lock(mutex_);
        if (Free* head = free_[capacity]) {
            ASAN_UNPOISON_MEMORY_REGION(head, bytes);
            free_[capacity] = head->next;
            return head;
        }
        if (static_cast<size_t>(slab_end_ - slab_next_) < bytes) {
            // The slab's tail is lost: less than one block in a slab of
            // more than a hundred.
            slab_next_ = static_cast<unsigned char*>(::operator new(kSlabBytes));
            slab_end_ = slab_next_ + kSlabBytes;
            // Held here as well: once all of a slab's blocks are free, the
            // only pointers to it are the free list's, inside poisoned blocks,
            // which the leak checker does not read.
            slabs_.push_back(slab_next_);
            // Under the address sanitizer, a block is addressable only while
            // a table holds it, so a use after release is still caught.
            ASAN_POISON_MEMORY_REGION(slab_next_, kSlabBytes);
        }
        void* block = slab_next_;
        slab_next_ += bytes;
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        return block;
    }
    void give(uint32_t capacity, void* block, size_t bytes) noexcept {
        std::lock_guard lock(mutex_);
        free_[capacity] = ::new (block) Free{free_[capacity]};
        ASAN_POISON_MEMORY_REGION(block, bytes);
    }

private:
    struct Free {
        Free* next;
    };
    static constexpr size_t kSlabBytes = size_t{64} << 10;
    std::mutex mutex_;
    Free* free_[kMostPooled + 1] = {};
    unsigned char* slab_next_ = nullptr;
    unsigned char* slab_end_ = nullptr;
    std::vector<unsigned char*> slabs_;
};

// Never destroyed: a table may outlive the statics (meterctl keeps its store
// to the end of the process).
RowBlockPool& row_block_pool() {
    static RowBlockPool& pool = *new RowBlockPool;
    return pool;
}

}  // namespace

SkillTable::Block* SkillTable::allocate(uint32_t capacity) {
    const size_t bytes = sizeof(Block) + capacity * sizeof(value_type);
    void* memory = capacity <= RowBlockPool::kMostPooled ? row_block_pool().take(capacity, bytes)
                                                         : ::operator new(bytes);
    return ::new (memory) Block{0, capacity};
}

void SkillTable::release(Block* block) noexcept {
    if (block->capacity <= RowBlockPool::kMostPooled) {
        row_block_pool().give(block->capacity, block, sizeof(Block) + block->capacity * sizeof(value_type));
    } else {
        ::operator delete(block);
    }
}

SkillTable::SkillTable(const SkillTable& other) {
    const uint32_t n = static_cast<uint32_t>(other.size());
    if (n == 0) return;
    Block* block = allocate(n);
    value_type* rows = reinterpret_cast<value_type*>(reinterpret_cast<unsigned char*>(block) + sizeof(Block));
    try {
        for (const value_type& row : other) {
            ::new (static_cast<void*>(rows + block->size)) value_type(row);
            ++block->size;
        }
    } catch (...) {
        for (uint32_t i = 0; i < block->size; ++i) rows[i].~value_type();
        release(block);
        throw;
    }
    block_ = block;
}

SkillTable::~SkillTable() {
    if (!block_) return;
    for (value_type& row : *this) row.~value_type();
    release(block_);
}

SkillTable::value_type* SkillTable::insert_at(size_t at, const key_type& key) {
    const uint32_t n = static_cast<uint32_t>(size());
    if (!block_ || n == block_->capacity) {
        // An actor uses three to seven skills on most targets: room for four
        // at once, then one more at a time (the freed block is the next
        // table's), and half as much again from eight on.
        constexpr uint32_t kFirstCapacity = 4, kExactGrowthLimit = 8;
        const uint32_t capacity = n == 0 ? kFirstCapacity : n < kExactGrowthLimit ? n + 1 : n + (n + 1) / 2;
        Block* grown = allocate(capacity);
        if (block_) {
            // The rows move as bytes: none points into itself.
            std::memcpy(static_cast<void*>(grown + 1), static_cast<const void*>(block_ + 1), n * sizeof(value_type));
            release(block_);
        }
        grown->size = n;
        block_ = grown;
    }
    value_type* rows = data();
    // A new last row moves nothing: no call is made for it.
    if (at < n) {
        std::memmove(static_cast<void*>(rows + at + 1), static_cast<const void*>(rows + at),
                     (n - at) * sizeof(value_type));
    }
    ::new (static_cast<void*>(rows + at)) value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                                     std::forward_as_tuple());
    block_->size = n + 1;
    return rows + at;
}

void SkillStats::fold(const SkillStats& from) {
    using internal::saturating_step;
    // This row's figures change below, its spec figures must not.
    keep_spec_apart();
    hits = saturating_step(hits, from.hits);
    damage = saturating_step(damage, from.damage);
    min_amount = std::min(min_amount, from.min_amount);
    max_amount = std::max(max_amount, from.max_amount);
    for (auto member : {&SkillStats::crit, &SkillStats::back, &SkillStats::front}) {
        this->*member = saturating_step(this->*member, from.*member);
    }
    for (const HitSample& sample : from.hit_samples.items()) hit_samples.push_back(sample);
    // Empty spec figures fold to no change.
    if (from.same_marks() != 0 || (from.extras_ && from.extras_->spec_.any())) {
        SpecFigures& to = edit_extras().spec_.edit();
        const SpecFigures more = from.spec();
        for (int k = 0; k < 5; ++k) {
            to.spec_hits[k] = saturating_step(to.spec_hits[k], more.spec_hits[k]);
            to.spec_damage[k] = saturating_step(
                to.spec_damage[k], static_cast<int64_t>(std::min<uint64_t>(more.spec_damage[k], INT64_MAX)));
            to.spec_min[k] = std::min(to.spec_min[k], more.spec_min[k]);
            to.spec_max[k] = std::max(to.spec_max[k], more.spec_max[k]);
            to.spec_seen[k] = to.spec_seen[k] || more.spec_seen[k];
        }
    }
    if (!from.extras_) return;
    SkillExtras& into = edit_extras();
    const SkillExtras& add = *from.extras_;
    for (auto member : {&SkillExtras::block, &SkillExtras::parry, &SkillExtras::perfect, &SkillExtras::def_perfect,
                        &SkillExtras::double_hit, &SkillExtras::endure, &SkillExtras::restore, &SkillExtras::smite,
                        &SkillExtras::powershard, &SkillExtras::multi_hit_count, &SkillExtras::multi_hit_damage,
                        &SkillExtras::multi_hit_hits}) {
        into.*member = saturating_step(into.*member, add.*member);
    }
    into.regen = internal::saturating_add32(into.regen, add.regen);
}

}  // namespace store
