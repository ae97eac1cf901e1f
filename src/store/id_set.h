// A set of 32-bit ids or codes in one open-addressed array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

namespace store {

uint64_t next_hash_seed();

// The store asks a handful of these sets about the actor and the target of
// every hit; most of them are small or empty. Here a look-up is one multiply
// and, at the load kept, mostly one probe, where a general table also hashes
// a tag, matches a group of control bytes and checks its invariants. The
// slots hold the ids themselves: 0 marks a free slot and 1 an erased one, so
// those two ids are kept as flags. Erasing leaves its mark, so erase(it++)
// while walking is safe, as with the other tables. Seeded per table, since
// the ids come from the wire; no order of iteration is promised.
class IdSet {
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
        reference operator*() const { return set_->at_place(place_); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            place_ = set_->next_place(place_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.place_ == b.place_; }

    private:
        friend class IdSet;
        const_iterator(const IdSet* set, size_t place) : set_(set), place_(place) {}
        const IdSet* set_ = nullptr;
        size_t place_ = 0;
    };
    using iterator = const_iterator;

    IdSet() = default;
    IdSet(std::initializer_list<uint32_t> ids) { insert(ids.begin(), ids.end()); }
    template <class It>
    IdSet(It first, It last) {
        insert(first, last);
    }
    IdSet(const IdSet& other)
        : seed_(other.seed_), capacity_(other.capacity_), used_(other.used_), erased_(other.erased_),
          has_zero_(other.has_zero_), has_one_(other.has_one_) {
        if (capacity_ > 0) {
            slots_.reset(new uint32_t[capacity_]);
            std::memcpy(slots_.get(), other.slots_.get(), capacity_ * sizeof(uint32_t));
        }
    }
    IdSet(IdSet&& other) noexcept { swap(other); }
    IdSet& operator=(const IdSet& other) {
        if (this != &other) {
            IdSet copy(other);
            swap(copy);
        }
        return *this;
    }
    IdSet& operator=(IdSet&& other) noexcept {
        IdSet taken(std::move(other));
        swap(taken);
        return *this;
    }

    void swap(IdSet& other) noexcept {
        std::swap(seed_, other.seed_);
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(used_, other.used_);
        std::swap(erased_, other.erased_);
        std::swap(has_zero_, other.has_zero_);
        std::swap(has_one_, other.has_one_);
    }
    friend void swap(IdSet& a, IdSet& b) noexcept { a.swap(b); }

    size_t size() const { return used_ + has_zero_ + has_one_; }
    bool empty() const { return size() == 0; }

    bool contains(uint32_t id) const {
        if (id < kFirstId) return id == kFree ? has_zero_ : has_one_;
        return find_slot(id) != kNone;
    }
    size_t count(uint32_t id) const { return contains(id) ? 1 : 0; }
    const_iterator find(uint32_t id) const {
        if (id < kFirstId) return contains(id) ? const_iterator(this, capacity_ + id) : end();
        const size_t slot = find_slot(id);
        return slot == kNone ? end() : const_iterator(this, slot);
    }

    std::pair<iterator, bool> insert(uint32_t id) {
        if (id < kFirstId) {
            bool& flag = id == kFree ? has_zero_ : has_one_;
            const bool added = !flag;
            flag = true;
            return {const_iterator(this, capacity_ + id), added};
        }
        if (const size_t slot = find_slot(id); slot != kNone) return {const_iterator(this, slot), false};
        if ((used_ + erased_ + 1) * 4 > capacity_ * 3) grow();
        size_t slot = first_slot(id);
        while (slots_[slot] >= kFirstId) slot = (slot + 1) & (capacity_ - 1);
        if (slots_[slot] == kErased) --erased_;
        slots_[slot] = id;
        ++used_;
        return {const_iterator(this, slot), true};
    }
    std::pair<iterator, bool> emplace(uint32_t id) { return insert(id); }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(static_cast<uint32_t>(*first));
    }
    void insert(std::initializer_list<uint32_t> ids) { insert(ids.begin(), ids.end()); }

    size_t erase(uint32_t id) {
        const const_iterator it = find(id);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    void erase(const_iterator it) {
        if (it.place_ < capacity_) {
            slots_[it.place_] = kErased;
            --used_;
            ++erased_;
        } else if (it.place_ == capacity_ + kFree) {
            has_zero_ = false;
        } else {
            has_one_ = false;
        }
    }
    // Keeps a small array for the next fill; gives a large one back.
    void clear() {
        if (capacity_ > kKeptCapacity) {
            slots_.reset();
            capacity_ = 0;
        } else if (capacity_ > 0) {
            std::memset(slots_.get(), 0, capacity_ * sizeof(uint32_t));
        }
        used_ = erased_ = 0;
        has_zero_ = has_one_ = false;
    }
    void reserve(size_t n) {
        if (n * 4 > capacity_ * 3) rehash(capacity_for(n));
    }

    const_iterator begin() const { return const_iterator(this, next_place(0)); }
    const_iterator end() const { return const_iterator(this, capacity_ + 2); }

    friend bool operator==(const IdSet& a, const IdSet& b) {
        if (a.size() != b.size()) return false;
        for (uint32_t id : a) {
            if (!b.contains(id)) return false;
        }
        return true;
    }

    // Erases the ids that `pred` holds; returns how many.
    template <class Pred>
    friend size_t erase_if(IdSet& set, Pred pred) {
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
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kErased = 1;
    static constexpr uint32_t kFirstId = 2;
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kFirstCapacity = 8;
    static constexpr size_t kKeptCapacity = 1024;
    static constexpr uint32_t kSpecialIds[2] = {kFree, kErased};

    size_t first_slot(uint32_t id) const {
        const unsigned __int128 product = static_cast<unsigned __int128>(id ^ seed_) * 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64)) &
               (capacity_ - 1);
    }
    // A free slot always remains, so the walk ends. Inlined: it is most of
    // every look-up.
    [[gnu::always_inline]] size_t find_slot(uint32_t id) const {
        if (used_ == 0) return kNone;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const uint32_t held = slots_[slot];
            if (held == id) return slot;
            if (held == kFree) return kNone;
        }
    }
    // Room for n ids at no more than half full.
    static size_t capacity_for(size_t n) {
        size_t capacity = kFirstCapacity;
        while (capacity < n * 2) capacity *= 2;
        return capacity;
    }
    // Erased marks are dropped on the way: the array doubles only when the
    // ids themselves fill half of it.
    void grow() { rehash(capacity_for(used_ + 1)); }
    void rehash(size_t capacity) {
        std::unique_ptr<uint32_t[]> slots(new uint32_t[capacity]());
        const size_t mask = capacity - 1;
        std::swap(slots, slots_);
        const size_t old_capacity = std::exchange(capacity_, capacity);
        for (size_t i = 0; i < old_capacity; ++i) {
            const uint32_t id = slots[i];
            if (id < kFirstId) continue;
            size_t slot = first_slot(id);
            while (slots_[slot] != kFree) slot = (slot + 1) & mask;
            slots_[slot] = id;
        }
        erased_ = 0;
    }

    // Places 0 .. capacity-1 are the slots; the next two the ids 0 and 1.
    const uint32_t& at_place(size_t place) const {
        return place < capacity_ ? slots_[place] : kSpecialIds[place - capacity_];
    }
    size_t next_place(size_t place) const {
        while (place < capacity_ && slots_[place] < kFirstId) ++place;
        if (place == capacity_ && !has_zero_) ++place;
        if (place == capacity_ + 1 && !has_one_) ++place;
        return place;
    }

    uint64_t seed_ = next_hash_seed();
    std::unique_ptr<uint32_t[]> slots_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t erased_ = 0;
    bool has_zero_ = false;
    bool has_one_ = false;
};

}  // namespace store
