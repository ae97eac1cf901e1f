#pragma once
// The combat state store: one record of everything the decoders learn about
// the game's entities and fights, behind one reader-writer lock shared by
// reference count. Every operation below is one of three kinds:
//  - takes `StoreLock&`: locks the store itself (read lock for queries, which
//    answer copies; write lock for updates) for this one call;
//  - takes `DataStorage&` / `const DataStorage&`: works on a borrowed store and
//    takes no lock; call it only while holding the right store lock;
//  - takes neither: pure, or guarded by a lock of its own.
//
// This header holds the record, its lock and the shared record types. The
// operations live in one header per concern:
//   store/registry.h    entities, mobs, summons and owner chains, party rosters
//   store/identities.h  nicknames, local player, character switch, servers,
//                       tags, legions, combat power and gear score
//   store/classify.h    players and classes, hit classification, sides
//   store/hits.h        hits, heals, the hit ledger and fight tables
//   store/bosses.h      HP, deaths, boss codes, finalisation, wipes, world events
//   store/buffs.h       buffs and debuffs
//   store/pvp.h         PvP match and records
//   store/caches.h      hidden cubes, merchant skins, disk caches

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/node_hash_set.h>

#include "common/clock.h"
#include "common/writer_preferring_mutex.h"
#include "replay/replay_recorder.h"
#include "store/hit_special.h"
#include "store/account_resources.h"
#include "store/bonuses.h"
#include "store/checklist.h"
#include "store/entity_table.h"
#include "store/id_set.h"
#include "store/merchant_state.h"
#include "store/position_state.h"

namespace store {

// The buff timeline records the store keeps are the replay's own records.
using replay::BuffRecord;

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Scalars and small records.

using EntityId = uint32_t;
using MobCode = uint32_t;
using SkillCode = uint32_t;
using ServerId = uint16_t;
using ClassIndex = uint8_t;

inline constexpr ClassIndex kUnknownClass = 9;
inline constexpr int64_t kToggleEndMs = INT64_MAX;

// The "id is at least 1" test of the store: ids read as signed 32-bit, so 0
// and ids of 2^31 and above fail it.
inline bool is_valid_entity(EntityId id) { return static_cast<int32_t>(id) >= 1; }

inline constexpr size_t kHitLedgerLimit = 262'144;
inline constexpr size_t kIncomingHitLimit = 262'144;
inline constexpr size_t kPendingHealLimit = 512;
inline constexpr size_t kHealLogLimit = 20'000;
inline constexpr size_t kDeathLogLimit = 4000;
// Ended buff intervals: a long raid of a full force refreshes a few thousand
// an hour; the oldest go first past this.
inline constexpr size_t kEndedBuffLimit = 100'000;
inline constexpr size_t kDeathLogTrim = 1000;
inline constexpr size_t kSpiritstoneLimit = 4096;
inline constexpr size_t kPartyRosterLimit = 32;
inline constexpr size_t kPvpPendingHitLimit = 4096;
inline constexpr size_t kPvpHitLogLimit = 60'000;
inline constexpr size_t kPvpEventLimit = 60'000;
inline constexpr size_t kPvpEventTrim = 10'000;
inline constexpr size_t kWorldEventLimit = 16;

struct GameFlow {
    std::optional<std::string> first_address;
    std::optional<std::string> second_address;
    uint16_t first_port = 0;
    uint16_t second_port = 0;
    bool operator==(const GameFlow&) const = default;
};

// ---------------------------------------------------------------------------
// Hits and fights.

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
    size_t size() const { return state_ == kShared ? block()->size : state_; }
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

// The id sits with the other narrow fields, so a fight's node of a row is
// 88 bytes, not 96.
struct ActorRow {
    SkillTable skills;
    int64_t damage = 0;
    uint64_t heal_amount = 0;
    int64_t regen = 0;
    uint64_t self_healing = 0;
    uint64_t other_healing = 0;
    uint64_t damage_received = 0;
    int64_t last_hit_ms = 0;
    EntityId actor_id = 0;
    uint32_t heal_hits = 0;
    uint32_t hits_received = 0;
    ClassIndex class_index = kUnknownClass;
};
static_assert(sizeof(ActorRow) == 80);

// The actor rows of one fight, shared with the passes that read them: a pass
// copies the fights under one read lock and reads them after letting it go,
// and the store's first change to a fight that a pass still holds copies that
// fight's rows first, so the pass's view never changes under it. Changed under
// the store's write lock only; copies may be dropped on any thread.
class ActorTable {
public:
    using Map = HashMap<EntityId, ActorRow>;
    using value_type = Map::value_type;
    using const_iterator = Map::const_iterator;

    const Map& rows() const { return rows_ ? *rows_ : empty_rows(); }
    const_iterator begin() const { return rows().begin(); }
    const_iterator end() const { return rows().end(); }
    const_iterator find(EntityId id) const { return rows().find(id); }
    bool contains(EntityId id) const { return rows_ && rows_->contains(id); }
    const ActorRow& at(EntityId id) const { return rows().at(id); }
    size_t size() const { return rows_ ? rows_->size() : 0; }
    bool empty() const { return size() == 0; }

    ActorTable() = default;
    ActorTable(const ActorTable&) = default;
    ActorTable& operator=(const ActorTable&) = default;
    ActorTable(ActorTable&& other) noexcept : rows_(std::move(other.rows_)), stamp_(other.stamp_) { other.stamp_ = 0; }
    ActorTable& operator=(ActorTable&& other) noexcept {
        rows_ = std::move(other.rows_);
        stamp_ = other.stamp_;
        other.stamp_ = 0;
        return *this;
    }

    // Names these rows as they stand: every change takes a stamp never given
    // before and a copy keeps its original's, so two tables with the same
    // non-zero stamp hold the same rows. 0 for a table never changed.
    uint64_t stamp() const { return stamp_; }

    // The rows to change, copied first while some other copy still shares them.
    Map& edit() {
        stamp_ = next_stamp();
        if (!rows_) {
            rows_ = std::make_shared<Map>();
        } else if (rows_.use_count() != 1) {
            rows_ = std::make_shared<Map>(*rows_);
        } else {
            // Pairs with the release of the last other copy dropped, so its
            // reads are done before the rows change in place.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *rows_;
    }
    // The row of `id` to change; null, and nothing copied, when there is none.
    ActorRow* edit_row(EntityId id) {
        if (!contains(id)) return nullptr;
        return &edit().find(id)->second;
    }

private:
    static const Map& empty_rows();
    static uint64_t next_stamp();
    std::shared_ptr<Map> rows_;
    uint64_t stamp_ = 0;
};

// Where a fight's table last logged it changed (one past), see FightTable. A
// copy starts unlogged: it may become another fight, which is then logged
// on its first change.
struct FightLogPlace {
    uint64_t at = 0;
    FightLogPlace() = default;
    FightLogPlace(const FightLogPlace&) {}
    FightLogPlace& operator=(const FightLogPlace&) {
        at = 0;
        return *this;
    }
};

struct TargetFight {
    ActorTable actors;
    int64_t damage = 0;
    int64_t first_hit_ms = 0;
    int64_t last_hit_ms = 0;
    int64_t last_seq = -1;
    EntityId target_id = 0;
    FightLogPlace logged;
};

// The fights by target. Reads are the table's own; every write goes through
// the calls here, which log the fight's id (the compiler finds any other), so
// a reader that keeps notes of the fights brings them up to date from the
// fights changed since its mark, not by reading every fight of the session.
// A fight is logged once between two marks; a gone fight's id is logged too
// (the reader finds it no longer held).
class FightTable {
public:
    using Map = HashMap<EntityId, TargetFight>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using const_iterator = Map::const_iterator;
    using iterator = const_iterator;

    // A reader's place in the log; another era (the table cleared, walked
    // for writes or copied) means the whole table is to be read again.
    struct Mark {
        uint64_t era = 0;
        uint64_t at = 0;
    };

    FightTable() = default;
    FightTable(const FightTable& other) : map_(other.map_) {}
    FightTable(FightTable&& other) noexcept : map_(std::move(other.map_)) {
        renew_past(other);
        other.renew();
    }
    FightTable& operator=(FightTable&& other) noexcept {
        map_ = std::move(other.map_);
        renew_past(other);
        other.renew();
        return *this;
    }
    FightTable& operator=(const FightTable& other) {
        if (this != &other) {
            map_ = other.map_;
            renew();
        }
        return *this;
    }

    const Map& table() const { return map_; }
    operator const Map&() const { return map_; }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const_iterator find(EntityId id) const { return map_.find(id); }
    bool contains(EntityId id) const { return map_.contains(id); }
    size_t count(EntityId id) const { return map_.count(id); }
    const TargetFight& at(EntityId id) const { return map_.at(id); }
    size_t walk_place(EntityId id) const { return map_.walk_place(id); }
    template <class Q>
        requires(!std::is_same_v<Q, EntityId>)
    const_iterator find(const Q& id) const {
        return map_.find(id);
    }
    template <class Q>
        requires(!std::is_same_v<Q, EntityId>)
    bool contains(const Q& id) const {
        return map_.contains(id);
    }

    // The fight of `id` to change; null when there is none.
    TargetFight* edit(EntityId id) {
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        log(id, it->second);
        return &it->second;
    }
    std::pair<Map::iterator, bool> try_emplace(EntityId id) {
        auto made = map_.try_emplace(id);
        log(id, made.first->second);
        return made;
    }
    TargetFight& operator[](EntityId id) { return try_emplace(id).first->second; }
    size_t erase(EntityId id) {
        if (map_.erase(id) == 0) return 0;
        log_id(id);
        return 1;
    }
    void erase(const_iterator it) {
        const EntityId id = it->first;
        map_.erase(it);
        log_id(id);
    }
    void clear() {
        map_.clear();
        renew();
    }
    void reserve(size_t count) { map_.reserve(count); }
    // Every fight to change at once: readers read all again.
    Map& edit_all() {
        renew();
        return map_;
    }

    // The mark a reader keeps after reading the table (under the read lock).
    Mark mark() const {
        const uint64_t end = base_ + log_.size();
        sealed_.store(end, std::memory_order_relaxed);
        return {era_, end};
    }
    // Appends the ids of the fights changed since `since` (an id may come
    // twice); false when the log no longer reaches back to it.
    bool changed_since(Mark since, std::vector<EntityId>& out) const {
        if (since.era != era_ || since.at < base_ || since.at > base_ + log_.size()) return false;
        out.insert(out.end(), log_.begin() + static_cast<std::ptrdiff_t>(since.at - base_), log_.end());
        return true;
    }

private:
    static uint64_t fresh_era();
    // Writes hold the store's write lock; marks are taken under its read lock.
    void log(EntityId id, TargetFight& fight) {
        // Logged since the last mark: every reader will see that entry.
        if (fight.logged.at > sealed_.load(std::memory_order_relaxed)) return;
        log_id(id);
        fight.logged.at = base_ + log_.size();
    }
    void log_id(EntityId id);
    void renew();
    // renew(), the log going on past `from`'s end: the fights moved in from
    // it keep their log places, and one not logged again since would pass
    // for logged after this table's next mark.
    void renew_past(const FightTable& from);

    Map map_;
    uint64_t era_ = fresh_era();
    std::vector<EntityId> log_;
    uint64_t base_ = 0;
    mutable std::atomic<uint64_t> sealed_{0};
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

struct HpStreak {
    int64_t candidate = 0;
    uint32_t count = 0;
    int64_t last_ms = 0;
};

struct BossResetCandidate {
    int64_t pre_hp = 0;
    int64_t at_ms = 0;
    int64_t last_damage_ms = 0;
};

struct DeathLogEntry {
    int64_t ts_ms = 0;
    EntityId entity = 0;
    bool is_local = false;
};

struct SpiritstoneUse {
    bool had_death = false;
    int64_t death_ms = 0;
    int64_t at_ms = 0;
    EntityId entity = 0;
};

struct WipedBoss {
    MobCode mob_code = 0;
    int64_t wall_ms = 0;
};

// ---------------------------------------------------------------------------
// Buffs.

struct ActiveEffect {
    std::optional<uint32_t> abnormal_id;
    std::optional<uint32_t> stacks;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    uint64_t sequence = 0;
    SkillCode skill_code = 0;
    EntityId caster_id = 0;
    std::optional<uint8_t> level;
};

// The ended buff intervals, oldest first, with the places of each entity's:
// the pass asks for a few entities' intervals, and the whole list grows over
// a session to its bound. A record's entity changes only through rename().
class EndedBuffs {
public:
    using const_iterator = std::deque<BuffRecord>::const_iterator;

    EndedBuffs() = default;
    EndedBuffs(const EndedBuffs& other);
    EndedBuffs& operator=(const EndedBuffs& other);
    EndedBuffs(EndedBuffs&& other) noexcept { swap(other); }
    EndedBuffs& operator=(EndedBuffs&& other) noexcept {
        EndedBuffs taken(std::move(other));
        swap(taken);
        return *this;
    }
    void swap(EndedBuffs& other) noexcept {
        records_.swap(other.records_);
        std::swap(dropped_, other.dropped_);
        by_entity_.swap(other.by_entity_);
    }

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const BuffRecord& operator[](size_t i) const { return records_[i]; }
    const BuffRecord& front() const { return records_.front(); }
    const BuffRecord& back() const { return records_.back(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }
    const std::deque<BuffRecord>& records() const { return records_; }

    void push_back(const BuffRecord& record);
    void pop_front();
    void clear();
    // Every record of `from` becomes `to`'s, as entity and as caster.
    void rename(EntityId from, EntityId to);

    // Calls f(entity) once for every entity (of id 0 or above) that holds
    // records, in no set order.
    template <class F>
    void for_each_entity(F&& f) const {
        if (!by_entity_) return;
        for (const auto& [entity, places] : *by_entity_) f(static_cast<EntityId>(entity));
    }

    // Calls f(record) for every record whose entity `wanted` holds, oldest
    // first, as a walk of every record testing each would.
    template <class F>
    void for_each_of(const IdSet& wanted, F&& f) const {
        std::vector<const Places*> lists;
        size_t count = 0;
        if (by_entity_) {
            for (uint32_t id : wanted) {
                if (auto places = by_entity_->find(id); places != by_entity_->end()) {
                    lists.push_back(&places->second);
                    count += places->second.numbers.size() - places->second.head;
                }
            }
        }
        if (count == 0) return;
        // Sorting the places costs more than the walk once they are many.
        if (count * 8 >= records_.size()) {
            for (const BuffRecord& record : records_) {
                if (wanted.contains(record.entity_id)) f(record);
            }
            return;
        }
        std::vector<uint64_t> numbers;
        numbers.reserve(count);
        for (const Places* places : lists) {
            numbers.insert(numbers.end(), places->numbers.begin() + static_cast<std::ptrdiff_t>(places->head),
                           places->numbers.end());
        }
        if (lists.size() > 1) std::sort(numbers.begin(), numbers.end());
        for (uint64_t number : numbers) f(records_[number - dropped_]);
    }

private:
    // The numbers (records pushed before it) of one entity's records, oldest
    // first, from `head` on.
    struct Places {
        std::vector<uint64_t> numbers;
        size_t head = 0;
    };
    using PlaceMap = IdMap<Places>;
    PlaceMap& places_map();

    std::deque<BuffRecord> records_;
    uint64_t dropped_ = 0;  // records dropped from the front
    // Made on the first push under the side seeds: the store's tables keep
    // their seeds, and a move takes none.
    std::unique_ptr<PlaceMap> by_entity_;
};

// ---------------------------------------------------------------------------
// Parties, force, party room, PvP.

struct PartyRosterEntry {
    int64_t at_ms = 0;
    uint64_t key = 0;
    std::vector<std::string> nicknames;
};

struct ForceMember {
    std::string name;
    uint64_t member_id = 0;
    int64_t current_hp = 0;
    int64_t max_hp = 0;
    uint32_t gear_score = 0;
    uint64_t second_statistic = 0;
    EntityId entity_id = 0;
    uint32_t job_code = 0;
    ServerId server_id = 0;
    uint8_t slot = 0;
};

struct ForceParty {
    std::vector<ForceMember> members;
    uint64_t party_id = 0;
    uint32_t max_members = 0;
    uint8_t number = 0;
};

struct ForceRoster {
    int64_t info_at = 0;
    std::vector<ForceParty> parties;
    uint64_t force_id = 0;
    uint32_t max_members = 0;
};

struct PartyRoomMember {
    std::string name;
    uint64_t member_id = 0;  // the character key; its top 16 bits repeat the home server
    std::optional<ServerId> home_server;
    uint8_t slot = 0;
    bool online = false;  // readiness: flag 0x02 of the row, then 16 97
    int64_t combat_power = 0;
    std::optional<ServerId> current_server;
    uint32_t class_code = 0;
    uint32_t level = 0;
    uint32_t gear_score = 0;
    uint8_t flags = 0;
    uint8_t presence = 0;  // the row's own online byte
    uint8_t status = 0;
};

struct PartyRoom {
    std::string title;
    std::vector<PartyRoomMember> members;
    uint64_t room_id = 0;
    uint32_t dungeon_id = 0;
    uint32_t mode = 0;
    uint64_t leader_key = 0;
    uint8_t max_members = 0;
    uint8_t state = 0;
};

// Readings that the party-room packets give for a (server, nickname).
struct RoomMemberStats {
    std::optional<uint32_t> gear_score;
    std::optional<int64_t> combat_power;
};

struct PvpMatch {
    int64_t start_ms = 0;
    std::vector<std::vector<std::string>> roster;
    uint64_t key = 0;
    // Per team of `roster`: its side marker (equal markers = same side) and
    // each member's arena job code. Empty when the caller gave none.
    std::vector<uint8_t> sides;
    std::vector<std::vector<uint32_t>> job_codes;
};

struct PvpHitLogEntry {
    int64_t ts_ms = 0;
    EntityId actor = 0;
    EntityId target = 0;
    uint32_t amount = 0;
    bool heal = false;
    std::optional<std::string> actor_name;
    std::optional<std::string> target_name;
};

struct PvpEvent {
    int64_t ts_ms = 0;
    EntityId other = 0;
    SkillCode skill = 0;
    uint32_t amount = 0;
    uint32_t multi_hits = 0;
    uint32_t multi_damage = 0;
    uint16_t flags = 0;
    uint8_t dealt = 0;
    uint8_t dot = 0;
};

// ---------------------------------------------------------------------------
// Sub-records with locks of their own.

struct HiddenCubeMarker {
    EntityId entity = 0;
    uint32_t object = 0;
    std::string color;
    uint32_t map_id = 0;
    std::optional<uint32_t> distance;
    std::optional<float> bearing_degrees;
};

struct WorldEventSpawn {
    std::string kind;
    std::string name;
    MobCode mob_code = 0;
    std::optional<HiddenCubeMarker> hidden_cube;
};

struct HiddenCubeSighting {
    uint32_t object_code = 0;
    int32_t gx = 0, gy = 0, gz = 0;
    float x = 0, y = 0, z = 0;
};

struct HiddenCubeSession {
    std::optional<std::string> key;
    HashMap<EntityId, HiddenCubeSighting> sightings;
    HashMap<std::tuple<uint32_t, int32_t, int32_t, int32_t>, int64_t> reported_cells;
};

struct ChecklistCharacter {
    std::string key;
    std::string nickname;
    std::string region;
    ServerId server_id = 0;
    std::string account;
    int64_t seen_at_ms = 0;
    uint32_t job_id = 0;
    std::optional<uint32_t> level;
    std::optional<int64_t> combat_power;
    std::optional<std::string> class_name;
    std::vector<std::string> persistent_ids;
    Readings readings;
};

struct QueuedChecklistUpdate {
    ChecklistUpdate update;
    int64_t at_ms = 0;
};

// What one update replaced, so that a new login can take it back.
struct RecentChecklistUpdate {
    std::optional<Readings> shared_before;  // absent: the scope had no entry
    ChecklistUpdate update;
    std::string character_key;
    std::string scope_key;
    int64_t at_ms = 0;
    Readings readings_before;
    int64_t seen_before = 0;
};

struct ChecklistState {
    std::map<std::string, ChecklistCharacter> characters;
    std::optional<std::string> active_key;
    int64_t active_since_ms = 0;
    int64_t newest_activity_ms = 0;
    bool dirty = false;
    std::optional<std::string> storage_error;
    bool read_only = false;
    std::optional<std::string> path;
    uint32_t version = 1;
    std::map<std::string, Readings> shared;  // per account scope
    std::deque<QueuedChecklistUpdate> queued_updates;  // while no character is bound
    // The last counter packet handed on, so that an exact copy in the same
    // millisecond is dropped; meaningful while `last_packet_bytes` is set.
    int64_t last_packet_at_ms = 0;
    uint16_t last_packet_opcode = 0;
    std::optional<std::vector<uint8_t>> last_packet_bytes;
    int64_t last_save_ms = 0;  // the last save attempt
    bool limit_warned = false;  // the storage-limit warning is logged once
    std::set<std::string> applied_shop_keys;  // "<scope key>:shop_<id>" set in this login
    std::deque<RecentChecklistUpdate> recent_updates;  // at most 128, newest at the back
};

template <class T, class Mutex>
struct Guarded {
    mutable Mutex mutex;
    T value{};
};

// ---------------------------------------------------------------------------
// The record. `StoreFields` holds everything the store lock guards, so that a
// character switch can replace it in one assignment; the atomics and the
// sub-records with locks of their own live beside it and keep their addresses.
// The per-entity facts (players, bosses, summons, spirits, dead, …) are flags
// of the entity table in EntityFacts, under the same lock.

struct StoreFields : EntityFacts {
    // Map and position (written by the position decoding only).
    OwnPosition own_position;
    std::deque<ViewObservation> view_observations;
    std::optional<MapVisit> map_visit;
    int64_t map_switch_ms = 0;
    std::optional<uint32_t> current_map;
    std::optional<uint32_t> last_map_record;
    int64_t last_arrival_ms = 0;
    std::map<EntityId, TrackedPosition> tracked_entities;

    // Own character and local player.
    std::optional<int64_t> local_player_id;  // sign-extended 32-bit id
    std::optional<EntityId> self_proxy_id;
    std::optional<int64_t> self_proxy_since_ms;
    bool self_promoted = false;
    HashMap<EntityId, HashSet<SkillCode>> self_auras;
    HashMap<EntityId, int64_t> self_aura_last_ms;
    std::optional<EntityId> main_target;
    EntityId own_actor_id = 0;
    std::optional<std::string> own_char_name;
    std::optional<std::string> cached_own_name;
    std::optional<CharIdentity> own_identity;
    std::optional<CharIdentity> cached_own_identity;
    int64_t last_own_char_ms = 0;
    std::optional<std::string> inferred_self_name;
    std::optional<uint64_t> own_combat_power;
    std::optional<std::pair<uint64_t, int64_t>> pending_own_combat_power;  // (value, time)
    std::optional<std::string> combat_power_owner_name;
    std::optional<ServerId> combat_power_owner_server;
    bool combat_power_marker_seen = false;
    std::optional<uint64_t> checklist_combat_power;
    std::optional<LocalPlayerBonuses> own_bonuses;
    std::optional<std::pair<int64_t, LocalPlayerBonuses>> pending_login_bonuses;
    HashMap<std::string, LocalPlayerBonuses> bonuses_by_character;
    uint32_t equipped_wing_id = 0;

    // Region, server and connection.
    std::optional<std::string> region;
    std::optional<ServerId> local_server_id;
    // Stamped: the roster's classes by name are kept while these and the
    // entity table's roster stamp hold.
    StampedTable<HashMap<EntityId, std::string>> server_tags;
    HashMap<std::string, std::string> pending_server_tags;
    HashMap<std::string, std::string> party_tag_by_name;
    std::optional<GameFlow> game_flow;

    // Names, classes and player identity.
    HashMap<EntityId, std::string> held_nicknames;
    HashMap<EntityId, std::string> page_nicknames;
    // Raised at every change to class_by_entity: it dates the list below.
    uint64_t class_changes = 0;
    // The entities of one class as of `changes` (and of `size` entries): the
    // own-character checks run for every class-skill hit and want only the
    // entities of their class. Refreshed by entities_of_class.
    struct ClassMembers {
        uint64_t changes = UINT64_MAX;
        size_t size = 0;
        ClassIndex class_index = kUnknownClass;
        std::vector<EntityId> entities;
    } class_members;
    // Whether every player but the owner has a name that is not empty, and
    // whether the owner has one, as of the entity table's `edits` (its
    // roster_edits) and of that owner: the own-character checks run for
    // every class-skill hit and change nothing while no such player lacks a
    // name. Refreshed by named_roster.
    struct NamedRoster {
        uint64_t edits = 0;
        std::optional<int64_t> owner;
        bool others_named = false;
        bool owner_named = false;
    } named_roster;
    // The roster class of the nicknames of the actors hit with lately, as of
    // the entity table's roster_edits (`names`) and class_by_name's stamp
    // (`classes`): every hit asks it, and the answer moves only with those
    // two. One slot per hashed id, the newest actor taking it; a plain array,
    // so it draws no hash seed. Refreshed by the hit path.
    struct NameClasses {
        static constexpr unsigned kSlotBits = 6;
        struct Slot {
            EntityId actor = 0;
            ClassIndex class_index = kUnknownClass;
            bool held = false;
        };
        uint64_t names = 0;
        uint64_t classes = 0;
        std::array<Slot, size_t{1} << kSlotBits> slots{};
    } name_classes;
    // The first entity of each name in the names' walk, for
    // player_id_by_name: kept while the entity table's roster_edits holds.
    // Asked under the read lock, so it has a lock of its own; a copy or a
    // move starts empty.
    class FirstIdByName {
    public:
        FirstIdByName() = default;
        FirstIdByName(const FirstIdByName&) {}
        FirstIdByName& operator=(const FirstIdByName&) {
            std::lock_guard lock(mutex_);
            ids_.reset();
            return *this;
        }
        std::optional<EntityId> find(const StoreFields& s, std::string_view nickname) const;

    private:
        mutable std::mutex mutex_;
        mutable uint64_t edits_ = 0;
        // Made under the side seeds: the store's tables keep their seeds.
        mutable std::unique_ptr<HashMap<std::string, EntityId>> ids_;
    } first_id_by_name;
    StampedTable<HashMap<std::string, ClassIndex>> class_by_name;
    HashSet<std::string> class_locked_names;
    HashMap<EntityId, HashSet<SkillCode>> skill_codes_by_entity;
    // (actor, skill) pairs known to be in skill_codes_by_entity: the same
    // actor casts the same few skills, and a pair once in stays in until the
    // actor's codes are dropped, which empties this. One slot per hashed
    // pair, the newest taking it; a plain array, so it draws no hash seed.
    struct SkillCodesHeld {
        static constexpr unsigned kSlotBits = 8;
        struct Slot {
            EntityId actor = 0;
            SkillCode skill = 0;
        };
        static size_t slot_of(EntityId actor, SkillCode skill) {
            return ((actor * 0x9E3779B1u) ^ (skill * 0x85EBCA77u)) >> (32 - kSlotBits);
        }
        // Actor 0 never casts: an empty slot matches no hit.
        bool holds(EntityId actor, SkillCode skill) const {
            const Slot& slot = slots[slot_of(actor, skill)];
            return slot.actor == actor && slot.skill == skill && actor != 0;
        }
        void note(EntityId actor, SkillCode skill) { slots[slot_of(actor, skill)] = {actor, skill}; }
        void clear() { slots.fill({}); }
        std::array<Slot, size_t{1} << kSlotBits> slots{};
    } skill_codes_held;
    HashSet<std::string> legion_names;
    HashMap<EntityId, std::string> entity_names;

    // Combat power, gear score and level.
    HashMap<EntityId, uint64_t> combat_power_by_entity;
    struct NamedCombatPower {
        std::string nickname;
        std::optional<ServerId> server;
        uint64_t combat_power = 0;
    };
    HashMap<EntityId, NamedCombatPower> combat_power_by_entity_named;
    HashMap<std::pair<ServerId, std::string>, uint64_t> combat_power_by_server_name;
    HashMap<std::string, int64_t> combat_power_by_name;
    HashMap<std::string, int64_t> combat_power_since_reset;
    HashMap<EntityId, uint64_t> gear_score_by_entity;
    struct NamedGearScore {
        std::string nickname;
        uint64_t gear_score = 0;
    };
    HashMap<EntityId, NamedGearScore> gear_score_by_entity_named;
    HashMap<std::string, int64_t> gear_score_by_name;
    HashMap<std::string, int64_t> gear_score_since_reset;
    HashMap<std::string, int64_t> party_combat_power_by_name;
    HashMap<std::string, int32_t> level_by_name;

    // Mobs and bosses.
    HashMap<EntityId, MobCode> boss_mob_codes;
    HashMap<EntityId, int64_t> boss_registered_ms;
    HashMap<MobCode, int64_t> finalized_mob_codes;
    HashMap<EntityId, int64_t> replay_ghosts;
    // When the spawn decoding last created each mob (its clock).
    HashMap<EntityId, int64_t> spawn_times;
    std::optional<WipedBoss> last_wiped_boss;
    std::optional<EntityId> codeless_dead_boss;

    // Summons and spirits.
    HashMap<EntityId, EntityId> held_spirit_links;
    HashMap<EntityId, std::pair<SkillCode, int64_t>> pending_spirit_skill;

    // Fights and hits.
    FightTable target_fights;
    // Actor -> the targets whose fight got a row of it: every fight that holds
    // a row of the actor is listed (a fight dropped since may stay listed), so
    // a change to an actor's rows reads its own fights, not the session's.
    // Not seeded tables: those take their seeds in turn, so one more would
    // reorder every table made after it, and answers that read "the first
    // fight" in a table's order would change.
    absl::flat_hash_map<EntityId, absl::flat_hash_set<EntityId, FixedSeedHash>, FixedSeedHash> fights_by_actor;
    HashMap<EntityId, HitLedger> hit_ledger;
    uint64_t hit_ledger_len = 0;
    // (source, attributed) -> at least the number of ledger hits dealt by the
    // source and credited to another entity. Never below the true count, so
    // the attribution repair may skip a pair that is absent; every change of
    // a ledger hit's attribution must raise it.
    HashMap<std::pair<EntityId, EntityId>, uint64_t> redirected_hits;
    int64_t latest_hit_ms = 0;
    EntityId current_target_id = 0;
    HashMap<SkillCode, std::pair<EntityId, int64_t>> last_caster_by_skill;
    // Where last_caster_by_skill keeps the skills cast lately: every named
    // actor's hit writes there, and an entry, once made, stays where it is
    // (the table keeps each value apart and never drops one). A copy or a
    // move starts empty: its places are another table's.
    class LastCasterPlaces {
    public:
        static constexpr unsigned kSlotBits = 8;
        LastCasterPlaces() = default;
        LastCasterPlaces(const LastCasterPlaces&) {}
        LastCasterPlaces& operator=(const LastCasterPlaces&) {
            slots_.fill({});
            return *this;
        }
        std::pair<EntityId, int64_t>& at(HashMap<SkillCode, std::pair<EntityId, int64_t>>& table, SkillCode skill) {
            Slot& slot = slots_[(skill * 0x9E3779B1u) >> (32 - kSlotBits)];
            if (slot.value == nullptr || slot.skill != skill) slot = {skill, &table[skill]};
            return *slot.value;
        }

    private:
        struct Slot {
            SkillCode skill = 0;
            std::pair<EntityId, int64_t>* value = nullptr;
        };
        std::array<Slot, size_t{1} << kSlotBits> slots_{};
    } last_caster_places;
    std::deque<IncomingHit> incoming_hits;
    HashSet<uint32_t> heal_skill_families;
    HashSet<uint32_t> damage_skill_families;

    // Heals, HP and deaths.
    std::deque<PendingHeal> pending_heals;
    std::deque<HealEvent> heal_log;
    HashMap<EntityId, int64_t> max_hp;
    HashMap<EntityId, int64_t> current_hp;
    HashMap<EntityId, int64_t> hp_updated_ms;
    HashMap<EntityId, HpStreak> hp_streaks;
    HashMap<EntityId, BossResetCandidate> boss_reset_candidates;
    HashMap<EntityId, std::pair<uint8_t, int64_t>> battle_state;  // (in-combat flag, time)
    HashMap<EntityId, int64_t> death_time_ms;
    HashMap<EntityId, std::vector<int64_t>> deaths;
    HashMap<EntityId, int64_t> last_death_ms;
    std::deque<DeathLogEntry> death_log;
    std::deque<SpiritstoneUse> spiritstone_uses;
    std::deque<SpiritstoneUse> pending_spiritstone_uses;
    std::optional<int64_t> first_spiritstone_ms;
    // First and last frame times of the game stream.
    std::optional<int64_t> first_frame_ms;
    int64_t last_frame_ms = 0;

    // Buffs and debuffs.
    HashMap<EntityId, HashMap<uint32_t, ActiveEffect>> effects_by_entity;
    EndedBuffs ended_buffs;
    HashMap<EntityId, HashSet<EntityId>> effect_casters_by_target;

    // Parties, force and party room.
    std::deque<PartyRosterEntry> party_rosters;
    HashSet<std::string> bound_party_names;
    HashSet<std::string> party_list_names;
    HashMap<std::string, int32_t> party_name_scores;
    HashMap<std::string, HashSet<uint32_t>> party_member_numbers;
    std::optional<ForceRoster> force_roster;
    uint64_t force_generation = 0;
    std::optional<PartyRoom> party_room;
    int64_t party_room_ms = 0;
    StampedTable<HashMap<std::pair<ServerId, std::string>, RoomMemberStats>> party_room_members;

    // PvP.
    bool pvp_targets_mode = false;
    std::optional<PvpMatch> pvp_match;
    std::deque<HitPacket> pvp_pending_hits;
    std::deque<PvpHitLogEntry> pvp_hit_log;
    bool pvp_hit_log_truncated = false;
    std::deque<PvpEvent> pvp_events;
    HashMap<EntityId, int64_t> pvp_activity_ms;
    HashMap<EntityId, std::string> pvp_opponent_names;

    // Generations and replay.
    uint64_t identity_generation = 0;
    uint64_t store_generation = 0;
    replay::ReplayRecorder replay_recorder;

    // Feature switches, rewritten by the performance profile.
    bool assist_enabled = true;
    bool boss_assist_enabled = true;
    bool player_assist_enabled = true;
    bool replay_enabled = true;
};

struct DataStorage : StoreFields {
    std::atomic<uint64_t> damage_generation{0};
    std::atomic<uint64_t> effect_sequence{0};

    // World-event queue for the pages, drained by the tick loop.
    mutable std::shared_mutex world_event_lock;
    std::vector<WorldEventSpawn> world_events;
    HashMap<MobCode, int64_t> world_event_last_ms;

    Guarded<AccountResources, std::shared_mutex> account_resources;
    Guarded<OdyleTracker, std::mutex> odyle_tracker;
    Guarded<std::optional<std::string>, std::shared_mutex> data_dir;
    std::optional<std::string> own_name_file_text;  // last written "own_char_name.txt"; guarded by data_dir.mutex
    // Bonuses cache snapshots are numbered under the store lock; a save never
    // replaces the file with an older one.
    std::atomic<uint64_t> bonuses_cache_sequence{0};
    uint64_t bonuses_cache_saved = 0;  // guarded by data_dir.mutex
    Guarded<ChecklistState, std::mutex> checklist;
    Guarded<MerchantSkinCache, std::mutex> merchant_skin_cache;
    Guarded<HiddenCubeSession, std::mutex> hidden_cube_session;
    uint64_t appearance_generation = 0;  // guarded by hidden_cube_session.mutex
};

// The store reference: the lock plus the record. Writers are exclusive,
// readers shared; there is no upgrade from read to write. A waiting writer
// goes before new readers, so decoding never waits behind a stream of queries;
// the lock is not recursive.
using StoreMutex = common::WriterPreferringMutex;

struct StoreLock {
    mutable StoreMutex mutex;
    DataStorage data;
};

using StoreHandle = std::shared_ptr<StoreLock>;

// ---------------------------------------------------------------------------
// Store, clock, connection.

StoreHandle new_data_storage();
// The thread's replay clock override when set, else the wall clock.
int64_t store_now_ms();
void set_game_flow(StoreLock& store, const GameFlow& flow);

}  // namespace store
