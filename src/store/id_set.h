// Sets and maps keyed by 32-bit ids or codes, in one open-addressed array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace store {

uint64_t next_hash_seed();

// How many seeds the thread's sequence in use (the main one, or the side one
// while a `SideHashSeeds` is alive) has given. Work answered from a cache
// skips as many as working it out afresh would have drawn, so the tables
// made after it keep their seeds (and orders). Under a side sequence only
// the difference of two counts means anything.
uint64_t hash_seeds_drawn();
void skip_hash_seeds(uint64_t count);
// Whether the tables made now draw from the side sequence.
bool side_hash_seeds_on();

// While one is alive on a thread, the tables made there draw their seeds
// from a sequence of their own: caches kept beside a run's work then leave
// the seeds (and so the table orders) of everything else as they were.
class SideHashSeeds {
public:
    SideHashSeeds();
    // The outermost one starts the side sequence at a place given by
    // `stream` and puts the sequence back where it was when it ends: a run
    // keyed alike draws the same side seeds however much side work ran
    // before it, and leaves the side seeds of what follows as they were.
    explicit SideHashSeeds(uint64_t stream);
    ~SideHashSeeds();
    SideHashSeeds(const SideHashSeeds&) = delete;
    SideHashSeeds& operator=(const SideHashSeeds&) = delete;

private:
    bool outer_;
    bool restore_ = false;
    uint64_t saved_ = 0;
};

// The store asks a handful of these tables about the actor and the target of
// every hit; most of them are small or empty. Here a look-up is one multiply
// and, at the load kept, mostly one probe, where a general table also hashes
// a tag, matches a group of control bytes and checks its invariants. The
// slots hold the ids themselves: 0 marks a free slot and 1 an erased one, so
// those two ids are kept aside. Erasing leaves its mark, so erase(it++) while
// walking is safe, as with the other tables. Seeded per table, since the ids
// come from the wire; no order of iteration is promised.
class IdSlots {
public:
    size_t size() const { return used_ + special_count(); }
    uint64_t seed() const { return seed_; }
    bool empty() const { return size() == 0; }
    // Where `id` comes in a walk over the table (a smaller place first);
    // SIZE_MAX when it is not held. Two tables of one seed, reserved alike
    // and filled in one order, place every id alike.
    template <class Q>
    size_t walk_place(const Q& id) const {
        return place_of_any(id);
    }

protected:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kErased = 1;
    static constexpr uint32_t kFirstId = 2;
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kKeptCapacity = 1024;

    // Where a look-up asks with another integer type, it finds what the
    // other tables find: a value outside the 32-bit range names no id.
    template <class Q>
    [[gnu::always_inline]] size_t place_of_any(const Q& asked) const {
        if constexpr (std::is_same_v<Q, uint32_t>) {
            return place_of(asked);
        } else {
            static_assert(std::is_integral_v<Q>, "ids are integers");
            return std::in_range<uint32_t>(asked) ? place_of(static_cast<uint32_t>(asked)) : kNone;
        }
    }

    IdSlots() = default;
    explicit IdSlots(uint64_t seed) : seed_(seed) {}
    IdSlots(const IdSlots& other)
        : seed_(other.seed_), capacity_(other.capacity_), used_(other.used_), erased_(other.erased_),
          has_special_{other.has_special_[0], other.has_special_[1]} {
        if (capacity_ > 0) {
            keys_.reset(new uint32_t[capacity_]);
            std::memcpy(keys_.get(), other.keys_.get(), capacity_ * sizeof(uint32_t));
        }
    }
    IdSlots& operator=(const IdSlots&) = delete;
    void swap_slots(IdSlots& other) noexcept {
        std::swap(seed_, other.seed_);
        std::swap(keys_, other.keys_);
        std::swap(capacity_, other.capacity_);
        std::swap(used_, other.used_);
        std::swap(erased_, other.erased_);
        std::swap(has_special_, other.has_special_);
    }

    size_t special_count() const { return size_t{has_special_[0]} + size_t{has_special_[1]}; }
    size_t live_slots() const { return used_; }
    // Whether taking a place for `id` would first grow the array.
    bool will_grow(uint32_t id) const { return id >= kFirstId && (used_ + erased_ + 1) * 4 > capacity_ * 3; }

    size_t first_slot(uint32_t id) const {
        const unsigned __int128 product = static_cast<unsigned __int128>(id ^ seed_) * 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64)) &
               (capacity_ - 1);
    }
    // The place of `id`, or kNone. Places 0 .. capacity-1 are the slots, the
    // next two the ids 0 and 1. A free slot always remains, so the walk ends.
    // Inlined: it is most of every look-up.
    [[gnu::always_inline]] size_t place_of(uint32_t id) const {
        if (id < kFirstId) return has_special_[id] ? capacity_ + id : kNone;
        if (used_ == 0) return kNone;
        for (size_t slot = first_slot(id);; slot = (slot + 1) & (capacity_ - 1)) {
            const uint32_t held = keys_[slot];
            if (held == id) return slot;
            if (held == kFree) return kNone;
        }
    }
    // Takes a place for `id`, which is not held; `moved(from, to)` follows
    // each slot a growth moves.
    template <class Moved>
    size_t take_place(uint32_t id, Moved moved) {
        if (id < kFirstId) {
            has_special_[id] = true;
            return capacity_ + id;
        }
        if (will_grow(id)) rehash(capacity_for(used_ + 1), moved);
        size_t slot = first_slot(id);
        while (keys_[slot] >= kFirstId) slot = (slot + 1) & (capacity_ - 1);
        if (keys_[slot] == kErased) --erased_;
        keys_[slot] = id;
        ++used_;
        return slot;
    }
    void free_place(size_t place) {
        if (place < capacity_) {
            keys_[place] = kErased;
            --used_;
            ++erased_;
        } else {
            has_special_[place - capacity_] = false;
        }
    }
    // Keeps a small array for the next fill; gives a large one back.
    void clear_slots() {
        if (capacity_ > kKeptCapacity) {
            keys_.reset();
            capacity_ = 0;
        } else if (capacity_ > 0) {
            std::memset(keys_.get(), 0, capacity_ * sizeof(uint32_t));
        }
        used_ = erased_ = 0;
        has_special_[0] = has_special_[1] = false;
    }
    bool holds(size_t place) const { return place < capacity_ ? keys_[place] >= kFirstId : has_special_[place - capacity_]; }
    uint32_t id_at(size_t place) const { return place < capacity_ ? keys_[place] : static_cast<uint32_t>(place - capacity_); }
    size_t next_place(size_t place) const {
        while (place < end_place() && !holds(place)) ++place;
        return place;
    }
    size_t end_place() const { return capacity_ + 2; }
    // Erases, walking, the entries that `pred` holds; returns how many.
    template <class Table, class Pred>
    static size_t erase_matching(Table& table, Pred& pred) {
        size_t erased = 0;
        for (auto it = table.begin(), last = table.end(); it != last;) {
            if (pred(*it)) {
                table.erase(it++);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }
    const uint32_t& key_ref(size_t slot) const { return keys_[slot]; }
    size_t capacity() const { return capacity_; }

    // Room for n ids at no more than half full.
    static size_t capacity_for(size_t n) {
        size_t capacity = 8;
        while (capacity < n * 2) capacity *= 2;
        return capacity;
    }
    // Erased marks are dropped on the way: the array doubles only when the
    // ids themselves fill half of it. The two kept-aside ids keep no slot but
    // their places follow the capacity.
    template <class Moved>
    void rehash(size_t capacity, Moved moved) {
        std::unique_ptr<uint32_t[]> old(new uint32_t[capacity]());
        std::swap(old, keys_);
        const size_t old_capacity = std::exchange(capacity_, capacity);
        for (size_t i = 0; i < old_capacity; ++i) {
            const uint32_t id = old[i];
            if (id < kFirstId) continue;
            size_t slot = first_slot(id);
            while (keys_[slot] != kFree) slot = (slot + 1) & (capacity - 1);
            keys_[slot] = id;
            moved(i, slot);
        }
        for (uint32_t id = 0; id < kFirstId; ++id) {
            if (has_special_[id]) moved(old_capacity + id, capacity + id);
        }
        erased_ = 0;
    }

private:
    uint64_t seed_ = next_hash_seed();
    std::unique_ptr<uint32_t[]> keys_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t erased_ = 0;
    bool has_special_[2] = {false, false};
};

// A seed drawn earlier, for a table whose layout is made later than the
// point in the sequence it belongs to.
struct DrawnSeed {
    uint64_t value = 0;
};

class IdSet : public IdSlots {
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
        reference operator*() const { return set_->id_ref(place_); }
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
    // Takes `seed` instead of the sequence's next one.
    explicit IdSet(DrawnSeed seed) : IdSlots(seed.value) {}
    IdSet(std::initializer_list<uint32_t> ids) { insert(ids.begin(), ids.end()); }
    template <class It>
    IdSet(It first, It last) {
        insert(first, last);
    }
    IdSet(const IdSet& other) = default;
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
    void swap(IdSet& other) noexcept { swap_slots(other); }
    friend void swap(IdSet& a, IdSet& b) noexcept { a.swap(b); }

    template <class Q>
    bool contains(const Q& id) const {
        return place_of_any(id) != kNone;
    }
    template <class Q>
    size_t count(const Q& id) const {
        return contains(id) ? 1 : 0;
    }
    template <class Q>
    const_iterator find(const Q& id) const {
        const size_t place = place_of_any(id);
        return place == kNone ? end() : const_iterator(this, place);
    }

    template <class Q>
        requires std::is_integral_v<Q>
    std::pair<iterator, bool> insert(const Q& id) {
        const uint32_t key = static_cast<uint32_t>(id);
        if (const size_t place = place_of(key); place != kNone) return {const_iterator(this, place), false};
        return {const_iterator(this, take_place(key, [](size_t, size_t) {})), true};
    }
    template <class Q>
    std::pair<iterator, bool> emplace(const Q& id) {
        return insert(id);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(static_cast<uint32_t>(*first));
    }
    void insert(std::initializer_list<uint32_t> ids) { insert(ids.begin(), ids.end()); }

    template <class Q>
    size_t erase(const Q& id) {
        const size_t place = place_of_any(id);
        if (place == kNone) return 0;
        free_place(place);
        return 1;
    }
    void erase(const_iterator it) { free_place(it.place_); }
    void clear() { clear_slots(); }
    void reserve(size_t n) {
        if (n * 4 > capacity() * 3) rehash(capacity_for(n), [](size_t, size_t) {});
    }

    const_iterator begin() const { return const_iterator(this, next_place(0)); }
    const_iterator end() const { return const_iterator(this, end_place()); }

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
        return erase_matching(set, pred);
    }

private:
    static constexpr uint32_t kSpecialIds[2] = {kFree, kErased};
    const uint32_t& id_ref(size_t place) const {
        return place < capacity() ? key_ref(place) : kSpecialIds[place - capacity()];
    }
};

// A map from 32-bit ids: the ids in the slots as in IdSet, each value in a
// node of its own, so a reference to one stays valid while the map grows, as
// with the other maps.
template <class V>
class IdMap : public IdSlots {
public:
    using key_type = uint32_t;
    using mapped_type = V;
    using value_type = std::pair<const uint32_t, V>;
    using size_type = size_t;
    using reference = value_type&;
    using const_reference = const value_type&;

    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IdMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iterator() = default;
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : map_(other.map_), place_(other.place_) {}
        reference operator*() const { return *map_->node_at(place_); }
        pointer operator->() const { return map_->node_at(place_); }
        Iterator& operator++() {
            place_ = map_->next_place(place_ + 1);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.place_ == b.place_; }

    private:
        friend class IdMap;
        template <bool>
        friend class Iterator;
        Iterator(const IdMap* map, size_t place) : map_(map), place_(place) {}
        const IdMap* map_ = nullptr;
        size_t place_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // A value taken out of the map with its id.
    class node_type {
    public:
        node_type() = default;
        explicit operator bool() const { return node_ != nullptr; }
        bool empty() const { return node_ == nullptr; }
        uint32_t key() const { return node_->first; }
        V& mapped() const { return node_->second; }

    private:
        friend class IdMap;
        explicit node_type(value_type* node) : node_(node) {}
        std::unique_ptr<value_type> node_;
    };

    IdMap() = default;
    explicit IdMap(DrawnSeed seed) : IdSlots(seed.value) {}
    IdMap(std::initializer_list<value_type> values) { insert(values.begin(), values.end()); }
    template <class It>
    IdMap(It first, It last) {
        insert(first, last);
    }
    IdMap(const IdMap& other) : IdSlots(other) {
        const size_t places = end_place();
        if (!other.nodes_) return;
        nodes_.reset(new value_type*[places]());
        for (size_t place = 0; place < places; ++place) {
            if (holds(place)) {
                try {
                    nodes_[place] = new value_type(*other.nodes_[place]);
                } catch (...) {
                    drop_nodes(place);
                    throw;
                }
            }
        }
    }
    IdMap(IdMap&& other) noexcept { swap(other); }
    // A copy of the entries `keep` holds (given a `const value_type&`),
    // laid out as a copy of the whole map whose other entries were then
    // erased (the same seed, places and order), without copying those others
    // first. Made in place: a move would draw a seed.
    struct KeptOnly {};
    template <class Keep>
    IdMap(KeptOnly, const IdMap& other, Keep keep) : IdSlots(other) {
        if (!other.nodes_) return;
        const size_t places = end_place();
        nodes_.reset(new value_type*[places]());
        for (size_t place = 0; place < places; ++place) {
            if (!holds(place)) continue;
            if (!keep(std::as_const(*other.nodes_[place]))) {
                free_place(place);
                continue;
            }
            try {
                nodes_[place] = new value_type(*other.nodes_[place]);
            } catch (...) {
                drop_nodes(place);
                throw;
            }
        }
    }
    IdMap& operator=(const IdMap& other) {
        if (this != &other) {
            IdMap copy(other);
            swap(copy);
        }
        return *this;
    }
    IdMap& operator=(IdMap&& other) noexcept {
        IdMap taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~IdMap() { drop_nodes(nodes_ ? end_place() : 0); }

    void swap(IdMap& other) noexcept {
        swap_slots(other);
        std::swap(nodes_, other.nodes_);
    }
    friend void swap(IdMap& a, IdMap& b) noexcept { a.swap(b); }

    template <class Q>
    bool contains(const Q& id) const {
        return place_of_any(id) != kNone;
    }
    template <class Q>
    size_t count(const Q& id) const {
        return contains(id) ? 1 : 0;
    }
    template <class Q>
    iterator find(const Q& id) {
        const size_t place = place_of_any(id);
        return place == kNone ? end() : iterator(this, place);
    }
    template <class Q>
    const_iterator find(const Q& id) const {
        const size_t place = place_of_any(id);
        return place == kNone ? end() : const_iterator(this, place);
    }
    template <class Q>
    V& at(const Q& id) {
        auto it = find(id);
        if (it == end()) throw std::out_of_range("IdMap::at");
        return it->second;
    }
    template <class Q>
    const V& at(const Q& id) const {
        auto it = find(id);
        if (it == end()) throw std::out_of_range("IdMap::at");
        return it->second;
    }
    V& operator[](uint32_t id) { return try_emplace(id).first->second; }

    template <class... A>
    std::pair<iterator, bool> try_emplace(uint32_t id, A&&... args) {
        if (const size_t place = place_of(id); place != kNone) return {iterator(this, place), false};
        std::unique_ptr<value_type> node(
            new value_type(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(std::forward<A>(args)...)));
        return {iterator(this, adopt(node.release())), true};
    }
    // Memory of the nodes of maps emptied by clear_into(), for a map rebuilt
    // over and over (a pass's table) to take again instead of asking the
    // allocator for every entry.
    class SpareNodes {
    public:
        SpareNodes() = default;
        SpareNodes(const SpareNodes&) = delete;
        SpareNodes& operator=(const SpareNodes&) = delete;
        ~SpareNodes() {
            for (void* memory : memory_) ::operator delete(memory);
        }
        size_t size() const { return memory_.size(); }

    private:
        friend class IdMap;
        std::vector<void*> memory_;
    };
    static_assert(alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    // try_emplace, the node made in memory from `spare` while it has some.
    // Such a node is freed as any other.
    template <class... A>
    std::pair<iterator, bool> try_emplace_spare(SpareNodes& spare, uint32_t id, A&&... args) {
        if (const size_t place = place_of(id); place != kNone) return {iterator(this, place), false};
        void* memory = nullptr;
        if (spare.memory_.empty()) {
            memory = ::operator new(sizeof(value_type));
        } else {
            memory = spare.memory_.back();
            spare.memory_.pop_back();
        }
        value_type* made = nullptr;
        try {
            made = new (memory) value_type(std::piecewise_construct, std::forward_as_tuple(id),
                                           std::forward_as_tuple(std::forward<A>(args)...));
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
        std::unique_ptr<value_type> node(made);
        return {iterator(this, adopt(node.release())), true};
    }
    // Empties the map, its nodes' memory kept in `spare`.
    void clear_into(SpareNodes& spare) noexcept {
        if (nodes_) {
            try {
                spare.memory_.reserve(spare.memory_.size() + size());
            } catch (...) {
                clear();
                return;
            }
            for (size_t place = 0, places = end_place(); place < places; ++place) {
                if (value_type* node = std::exchange(nodes_[place], nullptr)) {
                    node->~value_type();
                    spare.memory_.push_back(node);
                }
            }
        }
        clear();
    }

    template <class... A>
    std::pair<iterator, bool> emplace(A&&... args) {
        std::unique_ptr<value_type> node(new value_type(std::forward<A>(args)...));
        if (const size_t place = place_of(node->first); place != kNone) return {iterator(this, place), false};
        return {iterator(this, adopt(node.release())), true};
    }
    std::pair<iterator, bool> insert(const value_type& value) { return emplace(value); }
    std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value)); }
    template <class P, class = std::enable_if_t<std::is_constructible_v<value_type, P&&>>>
    std::pair<iterator, bool> insert(P&& value) {
        return emplace(std::forward<P>(value));
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) emplace(*first);
    }
    template <class M>
    std::pair<iterator, bool> insert_or_assign(uint32_t id, M&& value) {
        auto result = try_emplace(id, std::forward<M>(value));
        if (!result.second) result.first->second = std::forward<M>(value);
        return result;
    }

    template <class Q>
    size_t erase(const Q& id) {
        const size_t place = place_of_any(id);
        if (place == kNone) return 0;
        erase_place(place);
        return 1;
    }
    void erase(const_iterator it) { erase_place(it.place_); }
    void erase(iterator it) { erase_place(it.place_); }
    template <class Q>
    node_type extract(const Q& id) {
        const size_t place = place_of_any(id);
        if (place == kNone) return node_type();
        return extract(const_iterator(this, place));
    }
    node_type extract(const_iterator it) {
        value_type* node = std::exchange(nodes_[it.place_], nullptr);
        free_place(it.place_);
        return node_type(node);
    }

    void clear() {
        drop_nodes(nodes_ ? end_place() : 0);
        clear_slots();
        if (capacity() == 0) nodes_.reset();
    }
    void reserve(size_t n) {
        if (n * 4 > capacity() * 3) regrow(capacity_for(n));
    }

    iterator begin() { return iterator(this, next_place(0)); }
    iterator end() { return iterator(this, end_place()); }
    const_iterator begin() const { return const_iterator(this, next_place(0)); }
    const_iterator end() const { return const_iterator(this, end_place()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    friend bool operator==(const IdMap& a, const IdMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [id, value] : a) {
            auto other = b.find(id);
            if (other == b.end() || !(other->second == value)) return false;
        }
        return true;
    }

    // Erases the entries that `pred` holds; returns how many.
    template <class Pred>
    friend size_t erase_if(IdMap& map, Pred pred) {
        return erase_matching(map, pred);
    }

private:
    value_type* node_at(size_t place) const { return nodes_[place]; }

    // Places a new node; a growth moves the nodes with their places first.
    size_t adopt(value_type* node) {
        const uint32_t id = node->first;
        if (will_grow(id)) {
            regrow(capacity_for(live_slots() + 1));
        } else if (!nodes_) {
            regrow(capacity());
        }
        const size_t place = take_place(id, [](size_t, size_t) {});
        nodes_[place] = node;
        return place;
    }
    void regrow(size_t capacity_wanted) {
        std::unique_ptr<value_type*[]> grown(new value_type*[capacity_wanted + 2]());
        rehash(capacity_wanted, [&](size_t from, size_t to) { grown[to] = nodes_[from]; });
        nodes_ = std::move(grown);
    }
    void erase_place(size_t place) {
        delete std::exchange(nodes_[place], nullptr);
        free_place(place);
    }
    void drop_nodes(size_t places) {
        for (size_t place = 0; place < places; ++place) {
            if (nodes_[place]) delete std::exchange(nodes_[place], nullptr);
        }
    }

    std::unique_ptr<value_type*[]> nodes_;
};

}  // namespace store
