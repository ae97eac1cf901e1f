#pragma once
// The store's keyed containers: hashed maps and sets that each draw a seed of
// their own, a table that stamps its changes, and a list shared with readers
// by reference count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/node_hash_set.h>

#include "store/id_set.h"

namespace store {

// A value no table has held yet, for StampedTable and EntityTable::roster_edits.
uint64_t fresh_roster_stamp();

// Keyed containers: each map and set draws its own hash seed (from a
// sequence fixed per process), so no code can come to rely on one table's
// iteration order matching another's.

uint64_t next_hash_seed();

// The finaliser of splitmix64, for text and composite keys.
inline uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Seeded because the ids come from the wire: a fixed hash would let crafted
// traffic pile every id into one bucket.
struct SeededHash {
    using is_transparent = void;
    uint64_t seed = next_hash_seed();

    // One wide multiply, folded: every bit of the id reaches both ends of
    // the hash, which the tables split into a probe start and a tag.
    size_t operator()(uint64_t value) const noexcept {
        const unsigned __int128 product = static_cast<unsigned __int128>(value ^ seed) * 0x9e3779b97f4a7c15ULL;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }
    size_t operator()(std::string_view text) const noexcept;
    size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
    size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
    template <class A, class B>
    size_t operator()(const std::pair<A, B>& pair) const noexcept {
        return combine((*this)(pair.first), (*this)(pair.second));
    }
    template <class... T>
    size_t operator()(const std::tuple<T...>& tuple) const noexcept {
        size_t h = seed;
        std::apply([&](const auto&... part) { ((h = combine(h, (*this)(part))), ...); }, tuple);
        return h;
    }

private:
    size_t combine(size_t a, size_t b) const noexcept {
        return mix64(a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)));
    }
};

// The hash of a table whose order no answer reads: a fixed seed, so making
// one takes no seed from the sequence the seeded tables share.
struct FixedSeedHash {
    size_t operator()(uint32_t value) const noexcept { return SeededHash{0x5be0cd19137e2179ULL}(value); }
};

// Open-addressed tables: a lookup probes one array of control bytes, with
// no prime modulo and no chain of nodes. Map values sit in nodes of their
// own, so a reference to one stays valid while the map grows, as with the
// standard maps; set keys sit in the array. Erasing through an iterator
// returns nothing: erase(it++) while walking. Those keyed by 32-bit ids and
// codes, the ones every hit asks about, are IdMaps and IdSets.
template <class K, class V>
using HashMap = std::conditional_t<std::is_same_v<K, uint32_t>, IdMap<V>,
                                   absl::node_hash_map<K, V, SeededHash, std::equal_to<>>>;
template <class K>
using HashSet = std::conditional_t<
    std::is_same_v<K, uint32_t>, IdSet,
    std::conditional_t<std::is_trivially_copyable_v<K>, absl::flat_hash_set<K, SeededHash, std::equal_to<>>,
                       absl::node_hash_set<K, SeededHash, std::equal_to<>>>>;

// A table whose every change moves its stamp, so that an answer worked out
// from it holds while the stamp stays. Reads are the table's own; writes go
// through the calls here or `edit()`, each of which moves the stamp (the
// compiler finds any other). A copy gets a stamp no table has held.
template <class Map>
class StampedTable {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using const_iterator = typename Map::const_iterator;
    using iterator = const_iterator;

    StampedTable() = default;
    StampedTable(std::initializer_list<value_type> values) : map_(values) {}
    StampedTable(const StampedTable& other) : map_(other.map_) {}
    StampedTable(StampedTable&& other) noexcept : map_(std::move(other.map_)) { other.bump(); }
    StampedTable& operator=(const StampedTable& other) {
        map_ = other.map_;
        bump();
        return *this;
    }
    StampedTable& operator=(StampedTable&& other) noexcept {
        map_ = std::move(other.map_);
        bump();
        other.bump();
        return *this;
    }
    StampedTable& operator=(Map values) {
        map_ = std::move(values);
        bump();
        return *this;
    }
    StampedTable& operator=(std::initializer_list<value_type> values) { return *this = Map(values); }

    uint64_t stamp() const { return stamp_; }
    const Map& table() const { return map_; }
    operator const Map&() const { return map_; }
    Map& edit() {
        bump();
        return map_;
    }

    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator cbegin() const { return map_.begin(); }
    const_iterator cend() const { return map_.end(); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    template <class Q>
    const_iterator find(const Q& key) const {
        return map_.find(key);
    }
    template <class Q>
    bool contains(const Q& key) const {
        return map_.contains(key);
    }
    template <class Q>
    size_t count(const Q& key) const {
        return map_.count(key);
    }
    template <class Q>
    const mapped_type& at(const Q& key) const {
        return map_.at(key);
    }
    // Braced keys.
    const_iterator find(const key_type& key) const { return map_.find(key); }
    bool contains(const key_type& key) const { return map_.contains(key); }
    const mapped_type& at(const key_type& key) const { return map_.at(key); }
    mapped_type& operator[](const key_type& key) { return edit()[key]; }
    size_t erase(const key_type& key) { return edit().erase(key); }

    template <class... A>
    auto emplace(A&&... args) {
        return edit().emplace(std::forward<A>(args)...);
    }
    template <class... A>
    auto try_emplace(A&&... args) {
        return edit().try_emplace(std::forward<A>(args)...);
    }
    template <class... A>
    auto insert(A&&... args) {
        return edit().insert(std::forward<A>(args)...);
    }
    template <class... A>
    auto insert_or_assign(A&&... args) {
        return edit().insert_or_assign(std::forward<A>(args)...);
    }
    template <class Q>
    mapped_type& operator[](Q&& key) {
        return edit()[std::forward<Q>(key)];
    }
    template <class Q>
    auto erase(Q&& key) {
        return edit().erase(std::forward<Q>(key));
    }
    template <class Q>
    auto extract(Q&& key) {
        return edit().extract(std::forward<Q>(key));
    }
    void clear() { edit().clear(); }
    void reserve(size_t count) { map_.reserve(count); }

    template <class Pred>
    friend size_t erase_if(StampedTable& table, Pred pred) {
        return erase_if(table.edit(), std::move(pred));
    }
    friend bool operator==(const StampedTable& a, const StampedTable& b) { return a.map_ == b.map_; }

private:
    // Writes hold the store's write lock, reads its read lock.
    void bump() { stamp_ += 1; }

    Map map_;
    uint64_t stamp_ = fresh_roster_stamp();
};

// A list shared with readers by reference count: a copy shares the elements,
// and an append while some copy is still held first copies the list, so a
// reader's copy never changes under it. Appended to under the store's write
// lock only; copies may be dropped on any thread. A fight keeps such a list
// per skill row and most hold one or two elements: those are kept in the list
// itself, copied with it; from the third on, the count and the elements sit
// in one heap block.
template <class T>
class SharedList {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);

public:
    SharedList() = default;
    SharedList(const SharedList& other) noexcept : held_(other.held_), state_(other.state_), tag_(other.tag_) {
        if (state_ == kShared) block()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedList(SharedList&& other) noexcept
        : held_(other.held_), state_(std::exchange(other.state_, kEmpty)), tag_(std::exchange(other.tag_, 0)) {}
    SharedList& operator=(SharedList other) noexcept {
        std::swap(held_, other.held_);
        std::swap(state_, other.state_);
        std::swap(tag_, other.tag_);
        return *this;
    }
    ~SharedList() {
        if (state_ == kShared) release(block());
    }

    void push_back(T value) {
        if (state_ < kInline) {
            held_.few[state_] = value;
            state_ = static_cast<State>(state_ + 1);
            return;
        }
        // The acquire pairs with the release of the last other copy dropped,
        // so its reads are done before the list is changed in place.
        Block* block = this->block();
        if (state_ != kShared || block->refs.load(std::memory_order_acquire) != 1 ||
            block->size == block->capacity) {
            const std::span<const T> now = items();
            const auto size = static_cast<uint32_t>(now.size());
            Block* fresh = allocate(std::max(kFirstCapacity, size * 2));
            std::memcpy(fresh->items(), now.data(), size * sizeof(T));
            fresh->size = size;
            if (state_ == kShared) release(block);
            set_block(block = fresh);
            state_ = kShared;
        }
        block->items()[block->size++] = value;
    }

    // The elements as they are now, kept alive and unchanged while the
    // answered copy is held.
    SharedList share() const { return *this; }
    // Valid while this list is neither changed nor moved.
    std::span<const T> items() const {
        if (state_ == kShared) return std::span<const T>(block()->items(), block()->size);
        return std::span<const T>(held_.few, state_);
    }
    size_t size() const { return state_ == kShared ? block()->size : static_cast<uint32_t>(state_); }
    bool empty() const { return state_ == kEmpty; }

    // A byte of the owner's, kept where the list would have padding; copied
    // and moved with the list.
    uint8_t tag() const { return tag_; }
    void set_tag(uint8_t tag) { tag_ = tag; }

private:
    struct Block {
        std::atomic<long> refs{1};
        uint32_t size = 0;
        uint32_t capacity = 0;
        T* items() { return reinterpret_cast<T*>(this + 1); }
    };
    static_assert(sizeof(Block) % 8 == 0);
    // The first block, for the third element on, fills a 64-byte heap chunk.
    static constexpr uint32_t kFirstCapacity =
        std::max<uint32_t>(3, static_cast<uint32_t>((64 - sizeof(Block)) / sizeof(T)));
    // How many elements are held in the list itself; kShared: the block.
    enum State : uint8_t { kEmpty = 0, kInline = 2, kShared };

    static Block* allocate(uint32_t capacity) {
        void* memory = ::operator new(sizeof(Block) + capacity * sizeof(T));
        Block* block = new (memory) Block;
        block->capacity = capacity;
        return block;
    }
    static void release(Block* block) noexcept {
        if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block->~Block();
            ::operator delete(block);
        }
    }
    // Up to two elements, or the block of three or more. The block's address
    // is kept as bytes, so the list needs no more than its elements'
    // alignment and a row can pack it next to its 32-bit figures.
    union Held {
        Held() : few{} {}
        T few[kInline];
        unsigned char block[sizeof(Block*)];
    };
    static_assert(sizeof(T) * kInline >= sizeof(Block*));
    Block* block() const {
        Block* block;
        std::memcpy(&block, held_.block, sizeof block);
        return block;
    }
    void set_block(Block* block) { std::memcpy(held_.block, &block, sizeof block); }
    Held held_;
    State state_ = kEmpty;
    uint8_t tag_ = 0;
};

}  // namespace store
