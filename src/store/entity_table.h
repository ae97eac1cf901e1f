// One record per entity id: the facts the rules ask about the actor and the
// target of every hit, found with one look-up instead of one per fact.
#pragma once

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/blocks.h"
#include "store/containers.h"
#include "store/id_set.h"

namespace store {

// The yes/no facts of an entity, one bit each. The kHas… bits say which of
// the record's values are held: a value's presence is a fact like the others,
// so one read of the index answers "is it a summon, has it an owner, a mob
// code, a class, a name" together.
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
    kHasOwner = 1u << 12,
    kHasAlias = 1u << 13,
    kHasMobCode = 1u << 14,
    kHasClass = 1u << 15,
    kHasServer = 1u << 16,
    kHasNickname = 1u << 17,
    kFlagValidated = 1u << 18,
    kFlagEverValidated = 1u << 19,
};
inline constexpr int kEntityFlagCount = 20;

// The values of an entity; each is meaningful while its kHas… flag is set.
struct EntityRecord {
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t owner = 0;     // the summoner of a summon or spirit
    uint32_t alias = 0;     // the own character's id this id stands for
    uint32_t mob_code = 0;
    uint32_t name = 0;      // the nickname's place among the table's names
    uint16_t server = 0;
    uint8_t class_index = 0;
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
    EntityTable& operator=(const EntityTable& other) {
        if (this != &other) {
            EntityTable copy(other);
            swap(copy);
        }
        return *this;
    }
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
        std::swap(members_, other.members_);
        std::swap(live_bosses_, other.live_bosses_);
        std::swap(held_, other.held_);
        std::swap(names_, other.names_);
        std::swap(free_names_, other.free_names_);
        roster_edits_.renew();
        other.roster_edits_.renew();
        flag_edits_.renew();
        other.flag_edits_.renew();
    }

    // Raised by every change to which ids are players or hold a name or a
    // server, and by every writable access to a name or a server (which may
    // change it): an answer drawn from the players, their names and servers
    // holds while this stays the same. (A record's place of its name changes
    // only with its name flag.) A copy, a
    // move or a swap gives a value no table has held, so an answer kept for
    // one table never passes for another.
    uint64_t roster_edits() const { return roster_edits_.value.load(std::memory_order_relaxed); }
    // Raised by every change of any entity's flags: flags read while it
    // stays the same are still the entity's. Fresh on a copy, as above.
    uint64_t flag_edits() const { return flag_edits_.value.load(std::memory_order_relaxed); }

    // The record of `id`, or null.
    const EntityRecord* find(uint32_t id) const {
        const size_t slot = slot_of(id);
        return slot == kNoSlot ? nullptr : &records_[slots_[slot].record];
    }
    uint32_t position_of(uint32_t id) const {
        const size_t slot = slot_of(id);
        return slot == kNoSlot ? kNoRecord : slots_[slot].record;
    }
    // The position of `id`'s record when it holds `flag`, else kNoRecord:
    // one walk of the index.
    [[gnu::always_inline]] uint32_t position_with(uint32_t id, uint32_t flag) const {
        if ((held_ & flag) == 0) return kNoRecord;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const Slot& held = slots_[slot];
            if (held.id == id) return (held.flags & flag) ? held.record : kNoRecord;
            if (held.record == kFreeSlot) return kNoRecord;
        }
    }
    const EntityRecord* find_with(uint32_t id, uint32_t flag) const {
        const uint32_t position = position_with(id, flag);
        return position == kNoRecord ? nullptr : &records_[position];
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
        return (held_ & flag) != 0 && (flags_of(id) & flag) != 0;
    }
    // Whether `id` holds any of the facts of `mask`; no look-up when no
    // entity holds any of them.
    [[gnu::always_inline]] bool has_any(uint32_t id, uint32_t mask) const {
        return (held_ & mask) != 0 && (flags_of(id) & mask) != 0;
    }

    // Sets `flag` on `id`: the record's position, and false when the flag
    // was set already.
    std::pair<uint32_t, bool> set_flag(uint32_t id, uint32_t flag) {
        Slot& held = slots_[slot_for(id)];
        if (held.flags & flag) return {held.record, false};
        if (flag & kRosterFlags) roster_edits_.bump();
        flag_edits_.bump();
        const uint32_t before = held.flags;
        held.flags |= flag;
        records_[held.record].flags = held.flags;
        ++counts_[bit_of(flag)];
        held_ |= flag;
        members_[bit_of(flag)].set(held.record);
        note_boss_change(held.record, before, held.flags);
        return {held.record, true};
    }
    // Clears `flag` on `id`; false when it was not set.
    bool clear_flag(uint32_t id, uint32_t flag) {
        const size_t slot = slot_of(id);
        return slot != kNoSlot && clear_flag_in(slot, flag);
    }
    bool clear_flag_at(uint32_t at, uint32_t flag) { return clear_flag_in(slot_of(records_[at].id), flag); }
    // Clears every fact of `mask` on `id` at once, its name included: the
    // facts it held.
    uint32_t clear_flags(uint32_t id, uint32_t mask) {
        const size_t slot = slot_of(id);
        if (slot == kNoSlot) return 0;
        Slot& held = slots_[slot];
        const uint32_t cleared = held.flags & mask;
        if (cleared == 0) return 0;
        if (cleared & kRosterFlags) roster_edits_.bump();
        flag_edits_.bump();
        if (cleared & kHasNickname) drop_name(records_[held.record].name);
        for (uint32_t bits = cleared; bits != 0; bits &= bits - 1) {
            const int bit = __builtin_ctz(bits);
            if (--counts_[bit] == 0) held_ &= ~(1u << bit);
            members_[bit].clear(held.record);
        }
        const uint32_t before = held.flags;
        held.flags &= ~cleared;
        records_[held.record].flags = held.flags;
        note_boss_change(held.record, before, held.flags);
        if (held.flags == 0) release(slot);
        return cleared;
    }
    // Clears `flag` on every record.
    void clear_all(uint32_t flag) {
        for (uint32_t at = next_with(0, flag); at != kNoRecord; at = next_with(at + 1, flag)) clear_flag_at(at, flag);
    }
    size_t count(uint32_t flag) const { return counts_[bit_of(flag)]; }

    // Walking by position: the first position at or after `position` whose
    // record holds `flag`, else kNoRecord. Read from the flag's own bits, so
    // a walk costs what the flag holds, not every entity the session saw.
    const EntityRecord& at(uint32_t position) const { return records_[position]; }
    EntityRecord& at(uint32_t position) { return records_[position]; }
    uint32_t next_with(uint32_t position, uint32_t flag) const {
        if (counts_[bit_of(flag)] == 0) return kNoRecord;
        return members_[bit_of(flag)].next(position);
    }
    // The bosses not dead, in the same order: the few a boss-kill inference
    // looks at, kept as the two flags change.
    uint32_t next_live_boss(uint32_t position) const { return live_bosses_.next(position); }
    size_t live_records() const { return records_.size() - free_.size(); }

    // Nicknames sit apart from the records, which stay small; a record holds
    // the place of its name. Places are reused, their texts never move.
    // A writable access to a server, which may change it.
    void note_server_edit() { roster_edits_.bump(); }
    std::string& name_at(uint32_t place) {
        roster_edits_.bump();
        return names_[place];
    }
    const std::string& name_at(uint32_t place) const { return names_[place]; }
    uint32_t take_name();
    void drop_name(uint32_t place);

private:
    static constexpr size_t kNoSlot = SIZE_MAX;
    static constexpr uint32_t kRosterFlags = kFlagPlayer | kHasNickname | kHasServer;
    static int bit_of(uint32_t flag) { return __builtin_ctz(flag); }

    // A live slot holds some flag (a record with none is released at once),
    // an erased one none: the flags tell them apart as in flags_of.
    size_t slot_of(uint32_t id) const {
        if (used_ == 0) return kNoSlot;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const Slot& held = slots_[slot];
            if (held.id == id && held.flags != 0) return slot;
            if (held.record == kFreeSlot) return kNoSlot;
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
        if (flag & kRosterFlags) roster_edits_.bump();
        flag_edits_.bump();
        const uint32_t before = held.flags;
        held.flags &= ~flag;
        records_[held.record].flags = held.flags;
        if (--counts_[bit_of(flag)] == 0) held_ &= ~flag;
        members_[bit_of(flag)].clear(held.record);
        note_boss_change(held.record, before, held.flags);
        if (held.flags == 0) release(slot);
        return true;
    }
    // The record goes back to the free list; its slot keeps the id, marked.
    void release(size_t slot);
    // Erased marks are dropped; the index doubles only when the live ids fill
    // half of it.
    void regrow();

    static constexpr uint32_t kLiveBossMask = kFlagBoss | kFlagDead;
    static bool live_boss(uint32_t flags) { return (flags & kLiveBossMask) == kFlagBoss; }
    void note_boss_change(uint32_t at, uint32_t before, uint32_t after) {
        if (live_boss(before) == live_boss(after)) return;
        if (live_boss(after)) {
            live_bosses_.set(at);
        } else {
            live_bosses_.clear(at);
        }
    }

    // A set of record positions: a bit per position, and a summary bit per
    // 64 of them that says whether any is set, so the next member is found
    // without reading the empty stretches between members.
    class PositionBits {
    public:
        void set(uint32_t at) {
            const size_t word = at >> 6;
            if (word >= words_.size()) {
                words_.resize(std::max(word + 1, words_.size() * 2), 0);
                summary_.resize((words_.size() + 63) >> 6, 0);
            }
            words_[word] |= uint64_t{1} << (at & 63);
            summary_[word >> 6] |= uint64_t{1} << (word & 63);
        }
        void clear(uint32_t at) {
            const size_t word = at >> 6;
            if (word >= words_.size()) return;
            words_[word] &= ~(uint64_t{1} << (at & 63));
            if (words_[word] == 0) summary_[word >> 6] &= ~(uint64_t{1} << (word & 63));
        }
        uint32_t next(uint32_t from) const {
            size_t word = from >> 6;
            if (word >= words_.size()) return kNoRecord;
            if (const uint64_t bits = words_[word] & (~uint64_t{0} << (from & 63)); bits != 0) {
                return static_cast<uint32_t>((word << 6) + __builtin_ctzll(bits));
            }
            if (++word >= words_.size()) return kNoRecord;
            size_t group = word >> 6;
            uint64_t nonempty = summary_[group] & (~uint64_t{0} << (word & 63));
            while (nonempty == 0) {
                if (++group >= summary_.size()) return kNoRecord;
                nonempty = summary_[group];
            }
            word = (group << 6) + __builtin_ctzll(nonempty);
            return static_cast<uint32_t>((word << 6) + __builtin_ctzll(words_[word]));
        }

    private:
        std::vector<uint64_t> words_;
        std::vector<uint64_t> summary_;
    };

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
    Blocks<EntityRecord> records_;
    std::vector<uint32_t> free_;
    size_t counts_[kEntityFlagCount] = {};
    PositionBits members_[kEntityFlagCount];  // the records holding each fact
    PositionBits live_bosses_;                // kFlagBoss without kFlagDead
    uint32_t held_ = 0;  // the facts some entity holds
    Blocks<std::string> names_;
    std::vector<uint32_t> free_names_;
    // Fresh on every copy: see roster_edits. Atomic because a reader under
    // the shared lock may walk the names through a writable view: readers
    // racing here may lose a raise among themselves, but each stores more
    // than the value it found, so the stamp still moves.
    struct RosterStamp {
        std::atomic<uint64_t> value{fresh_roster_stamp()};
        RosterStamp() = default;
        RosterStamp(const RosterStamp&) {}
        RosterStamp& operator=(const RosterStamp&) {
            renew();
            return *this;
        }
        void renew() { value.store(fresh_roster_stamp(), std::memory_order_relaxed); }
        void bump() { value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    } roster_edits_;
    // Raised only under the write lock; the same kind for its fresh value
    // on a copy.
    RosterStamp flag_edits_;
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
        reference operator*() const { return std::as_const(*set_->table_).at(position_).id; }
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
        return const_iterator(this, table_->position_of(static_cast<uint32_t>(id)));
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

// Where each value of a record lives, and what taking and dropping it does.
template <uint32_t Flag, class V, V EntityRecord::*Member>
struct EntityField {
    using Value = V;
    static constexpr uint32_t kFlag = Flag;
    static V& of(EntityTable&, EntityRecord& record) { return record.*Member; }
    static const V& of(const EntityTable&, const EntityRecord& record) { return record.*Member; }
    static void take(EntityTable&, EntityRecord& record) { record.*Member = V{}; }
    static void drop(EntityTable&, EntityRecord& record) { record.*Member = V{}; }
};
using OwnerField = EntityField<kHasOwner, uint32_t, &EntityRecord::owner>;
using AliasField = EntityField<kHasAlias, uint32_t, &EntityRecord::alias>;
using MobCodeField = EntityField<kHasMobCode, uint32_t, &EntityRecord::mob_code>;
using ClassField = EntityField<kHasClass, uint8_t, &EntityRecord::class_index>;
struct ServerField {
    using Value = uint16_t;
    static constexpr uint32_t kFlag = kHasServer;
    static uint16_t& of(EntityTable& table, EntityRecord& record) {
        table.note_server_edit();
        return record.server;
    }
    static const uint16_t& of(const EntityTable&, const EntityRecord& record) { return record.server; }
    static void take(EntityTable&, EntityRecord& record) { record.server = 0; }
    static void drop(EntityTable&, EntityRecord& record) { record.server = 0; }
};
struct NicknameField {
    using Value = std::string;
    static constexpr uint32_t kFlag = kHasNickname;
    static std::string& of(EntityTable& table, EntityRecord& record) { return table.name_at(record.name); }
    static const std::string& of(const EntityTable& table, const EntityRecord& record) {
        return table.name_at(record.name);
    }
    static void take(EntityTable& table, EntityRecord& record) { record.name = table.take_name(); }
    static void drop(EntityTable& table, EntityRecord& record) { table.drop_name(record.name); }
};

// One value of the entity record seen as a map from id to value, so that the
// code that asked a map keeps its calls. An entry is (id, reference to the
// value), made on the fly: bind it as `const auto&` or `auto&&`.
template <class Field>
class EntityFieldMap {
public:
    using V = typename Field::Value;
    using key_type = uint32_t;
    using mapped_type = V;
    using value_type = std::pair<const uint32_t, V>;
    using size_type = size_t;

    template <bool Const>
    class Iterator {
    public:
        using Entry = std::pair<const uint32_t, std::conditional_t<Const, const V&, V&>>;
        struct Arrow {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = Arrow;
        using reference = Entry;

        Iterator() = default;
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : table_(other.table_), position_(other.position_) {}
        // A walk that only reads leaves the table's roster_edits alone.
        Entry operator*() const {
            if constexpr (Const) {
                const EntityTable& table = *table_;
                const EntityRecord& record = table.at(position_);
                return Entry(record.id, Field::of(table, record));
            } else {
                EntityRecord& record = table_->at(position_);
                return Entry(record.id, Field::of(*table_, record));
            }
        }
        Arrow operator->() const { return Arrow{**this}; }
        Iterator& operator++() {
            position_ = table_->next_with(position_ + 1, Field::kFlag);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }

    private:
        friend class EntityFieldMap;
        template <bool>
        friend class Iterator;
        EntityTable* table_ = nullptr;
        uint32_t position_ = EntityTable::kNoRecord;
        Iterator(EntityTable* table, uint32_t position) : table_(table), position_(position) {}
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // A value taken out with its id.
    class node_type {
    public:
        node_type() = default;
        explicit operator bool() const { return held_; }
        bool empty() const { return !held_; }
        uint32_t key() const { return id_; }
        V& mapped() { return value_; }

    private:
        friend class EntityFieldMap;
        node_type(uint32_t id, V value) : id_(id), value_(std::move(value)), held_(true) {}
        uint32_t id_ = 0;
        V value_{};
        bool held_ = false;
    };

    explicit EntityFieldMap(EntityTable& table) : table_(&table) {}
    EntityFieldMap(const EntityFieldMap&) = delete;
    EntityFieldMap& operator=(const EntityFieldMap& other) {
        if (this != &other) assign(IdMap<V>(other));
        return *this;
    }
    EntityFieldMap& operator=(const IdMap<V>& values) {
        assign(values);
        return *this;
    }
    EntityFieldMap& operator=(std::initializer_list<std::pair<const uint32_t, V>> values) {
        assign(IdMap<V>(values));
        return *this;
    }
    // A copy as a plain map, for the passes that keep one apart from the store.
    operator IdMap<V>() const {
        IdMap<V> copy;
        copy.reserve(size());
        for (auto it = begin(); it != end(); ++it) copy.try_emplace(it->first, it->second);
        return copy;
    }

    template <class Q>
    bool contains(const Q& id) const {
        if constexpr (!std::is_same_v<Q, uint32_t>) {
            if (!std::in_range<uint32_t>(id)) return false;
        }
        return table_->has(static_cast<uint32_t>(id), Field::kFlag);
    }
    template <class Q>
    size_t count(const Q& id) const {
        return contains(id) ? 1 : 0;
    }
    // The value of `id`, or null: the usual question, one walk of the index.
    const V* get(uint32_t id) const {
        const EntityRecord* record = table_->find_with(id, Field::kFlag);
        return record ? &Field::of(*table_, *record) : nullptr;
    }
    template <class Q>
    iterator find(const Q& id) {
        return iterator(table_, position_of(id));
    }
    template <class Q>
    const_iterator find(const Q& id) const {
        return const_iterator(table_, position_of(id));
    }
    template <class Q>
    V& at(const Q& id) {
        const uint32_t position = position_of(id);
        if (position == EntityTable::kNoRecord) throw std::out_of_range("entity value");
        return Field::of(*table_, table_->at(position));
    }
    template <class Q>
    const V& at(const Q& id) const {
        const uint32_t position = position_of(id);
        if (position == EntityTable::kNoRecord) throw std::out_of_range("entity value");
        const EntityTable& table = *table_;
        return Field::of(table, table.at(position));
    }
    V& operator[](uint32_t id) { return try_emplace(id).first->second; }

    template <class... A>
    std::pair<iterator, bool> try_emplace(uint32_t id, A&&... args) {
        const auto [position, added] = table_->set_flag(id, Field::kFlag);
        if (added) {
            EntityRecord& record = table_->at(position);
            Field::take(*table_, record);
            if constexpr (sizeof...(A) > 0) Field::of(*table_, record) = V(std::forward<A>(args)...);
        }
        return {iterator(table_, position), added};
    }
    template <class M>
    std::pair<iterator, bool> emplace(uint32_t id, M&& value) {
        return try_emplace(id, std::forward<M>(value));
    }
    template <class P>
    std::pair<iterator, bool> insert(const P& entry) {
        return try_emplace(static_cast<uint32_t>(entry.first), entry.second);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(uint32_t id, M&& value) {
        auto result = try_emplace(id);
        result.first->second = std::forward<M>(value);
        return result;
    }

    template <class Q>
    size_t erase(const Q& id) {
        const uint32_t position = position_of(id);
        if (position == EntityTable::kNoRecord) return 0;
        erase_at(position);
        return 1;
    }
    void erase(const_iterator it) { erase_at(it.position_); }
    void erase(iterator it) { erase_at(it.position_); }
    template <class Q>
    node_type extract(const Q& id) {
        const uint32_t position = position_of(id);
        if (position == EntityTable::kNoRecord) return node_type();
        node_type node(static_cast<uint32_t>(id), std::move(Field::of(*table_, table_->at(position))));
        erase_at(position);
        return node;
    }
    void clear() {
        for (uint32_t position = table_->next_with(0, Field::kFlag); position != EntityTable::kNoRecord;
             position = table_->next_with(position + 1, Field::kFlag)) {
            erase_at(position);
        }
    }
    void reserve(size_t) {}
    size_t size() const { return table_->count(Field::kFlag); }
    bool empty() const { return size() == 0; }

    iterator begin() { return iterator(table_, table_->next_with(0, Field::kFlag)); }
    iterator end() { return iterator(table_, EntityTable::kNoRecord); }
    const_iterator begin() const { return const_iterator(table_, table_->next_with(0, Field::kFlag)); }
    const_iterator end() const { return const_iterator(table_, EntityTable::kNoRecord); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    template <class Other>
    friend bool operator==(const EntityFieldMap& a, const Other& b) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it->first);
            if (other == b.end() || !(other->second == it->second)) return false;
        }
        return true;
    }

    template <class Pred>
    friend size_t erase_if(EntityFieldMap& map, Pred pred) {
        size_t erased = 0;
        for (auto it = map.begin(), last = map.end(); it != last;) {
            if (pred(*it)) {
                map.erase(it++);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }

private:
    template <class Q>
    uint32_t position_of(const Q& id) const {
        if constexpr (!std::is_same_v<Q, uint32_t>) {
            if (!std::in_range<uint32_t>(id)) return EntityTable::kNoRecord;
        }
        return table_->position_with(static_cast<uint32_t>(id), Field::kFlag);
    }
    void erase_at(uint32_t position) {
        Field::drop(*table_, table_->at(position));
        table_->clear_flag_at(position, Field::kFlag);
    }
    void assign(const IdMap<V>& values) {
        clear();
        for (const auto& [id, value] : values) try_emplace(id, value);
    }

    EntityTable* table_;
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
    // Named by a packet that proves a player; the second set is emptied when
    // the game connection changes.
    EntityFlagSet validated_players{entities, kFlagValidated};
    EntityFlagSet ever_validated_players{entities, kFlagEverValidated};

    // Values, written by the identity and registry decoding under the store
    // lock like the flags.
    EntityFieldMap<OwnerField> summon_owner{entities};
    EntityFieldMap<AliasField> self_aliases{entities};
    EntityFieldMap<MobCodeField> mob_codes{entities};
    EntityFieldMap<ClassField> class_by_entity{entities};
    EntityFieldMap<ServerField> entity_server{entities};
    EntityFieldMap<NicknameField> nicknames{entities};

    // All the facts of `id` in one walk of the index, for the rules that ask
    // several: has_any(id, kFlagSummon | kFlagSpirit | kHasMobCode).
    uint32_t facts(uint32_t id) const { return entities.flags_of(id); }
    bool has_any(uint32_t id, uint32_t mask) const { return entities.has_any(id, mask); }

    // The facts of a hit's actor and target, read once when the hit is
    // recorded: the steps after ask them again and again. They answer while
    // no entity's flags changed since; then the table is asked, as ever.
    void note_hit(uint32_t actor, uint32_t target) {
        hit_ = HitFacts{entities.flag_edits(), {actor, target}, {entities.flags_of(actor), entities.flags_of(target)}};
    }
    [[gnu::always_inline]] uint32_t hit_facts(uint32_t id) const {
        if (hit_.edits == entities.flag_edits()) {
            if (id == hit_.ids[0]) return hit_.flags[0];
            if (id == hit_.ids[1]) return hit_.flags[1];
        }
        return entities.flags_of(id);
    }
    // Whether a flag changed since the hit's facts were read.
    bool hit_facts_stale() const { return hit_.edits != entities.flag_edits(); }
    // Drops the facts of `mask` on `id`, values included; the ones it held.
    uint32_t forget(uint32_t id, uint32_t mask) { return entities.clear_flags(id, mask); }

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

private:
    // Never copied: a copy's table has a flag stamp of its own.
    struct HitFacts {
        uint64_t edits = 0;
        uint32_t ids[2] = {};
        uint32_t flags[2] = {};
    } hit_;
};

}  // namespace store
