// One record per entity id: the facts the rules ask about the actor and the
// target of every hit, found with one look-up instead of one per fact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/id_set.h"

namespace store {

// The yes/no facts of an entity, one bit each.
enum EntityFlag : uint32_t {
    kFlagPlayer = 1u << 0,
    kFlagBoss = 1u << 1,
    kFlagSummon = 1u << 2,
    kFlagSummonCandidate = 1u << 3,
    kFlagSpirit = 1u << 4,
    kFlagKnownSpirit = 1u << 5,
    kFlagDead = 1u << 6,
    kFlagInstalledEffect = 1u << 7,
    kFlagDotOnly = 1u << 8,
    kFlagHostileTarget = 1u << 9,
    kFlagLiveParty = 1u << 10,
    kFlagConfirmedKill = 1u << 11,
};
inline constexpr int kEntityFlagCount = 12;

struct EntityRecord {
    uint32_t id = 0;
    uint32_t flags = 0;
};

// The records sit in one array in the order they were made; a small
// open-addressed index maps an id to its record. A record none of whose facts
// is held any more goes back to a free list, so the table holds what the sets
// held. The index moves when it grows, the records never: a walk by position
// survives records made meanwhile (for another fact, say), as a walk over one
// set survived inserts into another. The index is seeded like the other
// tables: the ids come from the wire.
class EntityTable {
public:
    static constexpr uint32_t kNoRecord = UINT32_MAX;

    EntityTable() = default;
    EntityTable(const EntityTable&) = default;
    EntityTable& operator=(const EntityTable&) = default;
    EntityTable(EntityTable&& other) noexcept { swap(other); }
    EntityTable& operator=(EntityTable&& other) noexcept {
        EntityTable taken(std::move(other));
        swap(taken);
        return *this;
    }
    void swap(EntityTable& other) noexcept {
        std::swap(seed_, other.seed_);
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(used_, other.used_);
        std::swap(erased_, other.erased_);
        std::swap(records_, other.records_);
        std::swap(free_, other.free_);
        std::swap(counts_, other.counts_);
    }

    // The record of `id`, or null.
    const EntityRecord* find(uint32_t id) const {
        const size_t slot = slot_of(id);
        return slot == kNoSlot ? nullptr : &records_[slots_[slot].record];
    }
    // The flags of `id` (none when it has no record), from the index alone.
    // An erased slot keeps its id with no flags, and a free slot (id 0) has
    // none either: an id held again is found before its old slot, or in it,
    // so the walk needs no test of the slot's state. Inlined: it is most of
    // every look-up.
    [[gnu::always_inline]] uint32_t flags_of(uint32_t id) const {
        if (used_ == 0) return 0;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const Slot& held = slots_[slot];
            if (held.id == id) return held.flags;
            if (held.record == kFreeSlot) return 0;
        }
    }
    // A fact no entity holds is answered without a look-up, as an empty set was.
    [[gnu::always_inline]] bool has(uint32_t id, uint32_t flag) const {
        return counts_[bit_of(flag)] != 0 && (flags_of(id) & flag) != 0;
    }

    // Sets `flag` on `id`: the record's position, and false when the flag
    // was set already.
    std::pair<uint32_t, bool> set_flag(uint32_t id, uint32_t flag) {
        Slot& held = slots_[slot_for(id)];
        if (held.flags & flag) return {held.record, false};
        held.flags |= flag;
        records_[held.record].flags = held.flags;
        ++counts_[bit_of(flag)];
        return {held.record, true};
    }
    // Clears `flag` on `id`; false when it was not set.
    bool clear_flag(uint32_t id, uint32_t flag) {
        const size_t slot = slot_of(id);
        return slot != kNoSlot && clear_flag_in(slot, flag);
    }
    bool clear_flag_at(uint32_t at, uint32_t flag) { return clear_flag_in(slot_of(records_[at].id), flag); }
    // Clears `flag` on every record.
    void clear_all(uint32_t flag) {
        if (counts_[bit_of(flag)] == 0) return;
        for (uint32_t at = 0; at < records_.size(); ++at) {
            if (records_[at].flags & flag) clear_flag_at(at, flag);
        }
    }
    size_t count(uint32_t flag) const { return counts_[bit_of(flag)]; }

    // Walking by position: the first position at or after `position` whose
    // record holds `flag`, else kNoRecord.
    const EntityRecord& at(uint32_t position) const { return records_[position]; }
    uint32_t next_with(uint32_t position, uint32_t flag) const {
        if (counts_[bit_of(flag)] == 0) return kNoRecord;
        for (; position < records_.size(); ++position) {
            if (records_[position].flags & flag) return position;
        }
        return kNoRecord;
    }
    size_t live_records() const { return records_.size() - free_.size(); }

private:
    static constexpr size_t kNoSlot = SIZE_MAX;
    static int bit_of(uint32_t flag) { return __builtin_ctz(flag); }

    size_t slot_of(uint32_t id) const {
        if (used_ == 0) return kNoSlot;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const Slot& held = slots_[slot];
            if (held.record == kFreeSlot) return kNoSlot;
            if (held.id == id && held.record != kErasedSlot) return slot;
        }
    }
    size_t first_slot(uint32_t id) const { return first_slot_in(id, capacity_); }
    size_t first_slot_in(uint32_t id, size_t capacity) const {
        const unsigned __int128 product = static_cast<unsigned __int128>(id ^ seed_) * 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64)) &
               (capacity - 1);
    }

    // The slot of `id`, its record made when missing.
    size_t slot_for(uint32_t id) {
        if (const size_t slot = slot_of(id); slot != kNoSlot) return slot;
        if ((used_ + erased_ + 1) * 4 > capacity_ * 3) regrow();
        uint32_t at;
        if (!free_.empty()) {
            at = free_.back();
            free_.pop_back();
            records_[at] = EntityRecord{id, 0};
        } else {
            at = static_cast<uint32_t>(records_.size());
            records_.push_back(EntityRecord{id, 0});
        }
        size_t slot = first_slot(id);
        while (slots_[slot].record != kFreeSlot && slots_[slot].record != kErasedSlot) slot = (slot + 1) & (capacity_ - 1);
        if (slots_[slot].record == kErasedSlot) --erased_;
        slots_[slot] = Slot{id, at, 0};
        ++used_;
        return slot;
    }
    bool clear_flag_in(size_t slot, uint32_t flag) {
        Slot& held = slots_[slot];
        if (!(held.flags & flag)) return false;
        held.flags &= ~flag;
        records_[held.record].flags = held.flags;
        --counts_[bit_of(flag)];
        if (held.flags == 0) release(slot);
        return true;
    }
    // The record goes back to the free list; its slot keeps the id, marked.
    void release(size_t slot) {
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
    // Erased marks are dropped; the index doubles only when the live ids fill
    // half of it.
    void regrow() {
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

    static constexpr uint32_t kFreeSlot = UINT32_MAX;
    static constexpr uint32_t kErasedSlot = UINT32_MAX - 1;
    // The flags sit in the slot as well as in the record: a question about
    // one entity reads the index only, a walk reads the records only.
    struct Slot {
        uint32_t id;
        uint32_t record;
        uint32_t flags;
    };

    uint64_t seed_ = next_hash_seed();
    std::vector<Slot> slots_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t erased_ = 0;
    std::vector<EntityRecord> records_;
    std::vector<uint32_t> free_;
    size_t counts_[kEntityFlagCount] = {};
};

// One flag of the entity table seen as a set of ids, so that the code that
// asked a set keeps its calls: contains, insert, erase, walks and sizes. It
// belongs to one table (see EntityFacts) and is never copied on its own.
class EntityFlagSet {
public:
    using key_type = uint32_t;
    using value_type = uint32_t;
    using size_type = size_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint32_t*;
        using reference = const uint32_t&;

        const_iterator() = default;
        reference operator*() const { return set_->table_->at(position_).id; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            position_ = set_->table_->next_with(position_ + 1, set_->flag_);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.position_ == b.position_; }

    private:
        friend class EntityFlagSet;
        const_iterator(const EntityFlagSet* set, uint32_t position) : set_(set), position_(position) {}
        const EntityFlagSet* set_ = nullptr;
        uint32_t position_ = EntityTable::kNoRecord;
    };
    using iterator = const_iterator;

    EntityFlagSet(EntityTable& table, uint32_t flag) : table_(&table), flag_(flag) {}
    EntityFlagSet(const EntityFlagSet&) = delete;
    EntityFlagSet& operator=(const EntityFlagSet& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    EntityFlagSet& operator=(std::initializer_list<uint32_t> ids) {
        assign(ids.begin(), ids.end());
        return *this;
    }
    EntityFlagSet& operator=(const IdSet& ids) {
        assign(ids.begin(), ids.end());
        return *this;
    }
    // A copy as a plain set, for records that keep one apart from the store.
    operator IdSet() const { return IdSet(begin(), end()); }

    template <class Q>
    bool contains(const Q& id) const {
        if constexpr (!std::is_same_v<Q, uint32_t>) {
            if (!std::in_range<uint32_t>(id)) return false;
        }
        return table_->has(static_cast<uint32_t>(id), flag_);
    }
    template <class Q>
    size_t count(const Q& id) const {
        return contains(id) ? 1 : 0;
    }
    template <class Q>
    const_iterator find(const Q& id) const {
        if (!contains(id)) return end();
        return const_iterator(this, static_cast<uint32_t>(table_->find(static_cast<uint32_t>(id)) - &table_->at(0)));
    }
    template <class Q>
        requires std::is_integral_v<Q>
    std::pair<iterator, bool> insert(const Q& id) {
        const auto [at, added] = table_->set_flag(static_cast<uint32_t>(id), flag_);
        return {const_iterator(this, at), added};
    }
    template <class Q>
    std::pair<iterator, bool> emplace(const Q& id) {
        return insert(id);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) table_->set_flag(static_cast<uint32_t>(*first), flag_);
    }
    void insert(std::initializer_list<uint32_t> ids) { insert(ids.begin(), ids.end()); }

    template <class Q>
    size_t erase(const Q& id) {
        if (empty()) return 0;
        if constexpr (!std::is_same_v<Q, uint32_t>) {
            if (!std::in_range<uint32_t>(id)) return 0;
        }
        return table_->clear_flag(static_cast<uint32_t>(id), flag_) ? 1 : 0;
    }
    void erase(const_iterator it) { table_->clear_flag_at(it.position_, flag_); }
    void clear() { table_->clear_all(flag_); }
    size_t size() const { return table_->count(flag_); }
    bool empty() const { return size() == 0; }

    const_iterator begin() const { return const_iterator(this, table_->next_with(0, flag_)); }
    const_iterator end() const { return const_iterator(this, EntityTable::kNoRecord); }

    friend bool operator==(const EntityFlagSet& a, const EntityFlagSet& b) {
        if (a.size() != b.size()) return false;
        for (uint32_t id : a) {
            if (!b.contains(id)) return false;
        }
        return true;
    }

    template <class Pred>
    friend size_t erase_if(EntityFlagSet& set, Pred pred) {
        size_t erased = 0;
        for (auto it = set.begin(), last = set.end(); it != last;) {
            if (pred(*it)) {
                set.erase(it++);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }

private:
    template <class It>
    void assign(It first, It last) {
        // Through a copy: the source may be this table's own flag.
        std::vector<uint32_t> ids(first, last);
        clear();
        for (uint32_t id : ids) table_->set_flag(id, flag_);
    }

    EntityTable* table_;
    uint32_t flag_;
};

// The entity table with its facts under the names of the sets they replace.
// Copying copies the table; each view stays with its own.
struct EntityFacts {
    EntityTable entities;

    EntityFlagSet players{entities, kFlagPlayer};
    EntityFlagSet bosses{entities, kFlagBoss};
    EntityFlagSet summons{entities, kFlagSummon};
    EntityFlagSet summon_candidates{entities, kFlagSummonCandidate};
    EntityFlagSet spirits{entities, kFlagSpirit};
    EntityFlagSet known_spirits{entities, kFlagKnownSpirit};
    EntityFlagSet dead{entities, kFlagDead};
    EntityFlagSet installed_effects{entities, kFlagInstalledEffect};
    EntityFlagSet dot_only_actors{entities, kFlagDotOnly};
    EntityFlagSet hostile_targets{entities, kFlagHostileTarget};
    EntityFlagSet live_party{entities, kFlagLiveParty};
    EntityFlagSet confirmed_kills{entities, kFlagConfirmedKill};

    EntityFacts() = default;
    EntityFacts(const EntityFacts& other) : entities(other.entities) {}
    EntityFacts(EntityFacts&& other) noexcept : entities(std::move(other.entities)) {}
    EntityFacts& operator=(const EntityFacts& other) {
        entities = other.entities;
        return *this;
    }
    EntityFacts& operator=(EntityFacts&& other) noexcept {
        entities = std::move(other.entities);
        return *this;
    }
};

}  // namespace store
