#pragma once
// The fights by target and each fight's actor rows, shared with the passes
// that read them (each row's per-skill figures: store/skill_rows.h).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/containers.h"
#include "store/ids.h"
#include "store/skill_rows.h"

namespace store {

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
    // Drops the rows `pred` holds (given a `const value_type&`); returns how
    // many. Shared with another copy, only the rows kept are copied, in the
    // places and order copying all and erasing would leave.
    template <class Pred>
    size_t erase_rows_if(Pred pred) {
        if (!rows_ || rows_.use_count() == 1) return erase_if(edit(), pred);
        size_t dropped = 0;
        auto kept = std::make_shared<Map>(Map::KeptOnly{}, *rows_, [&](const value_type& row) {
            const bool drop = pred(row);
            dropped += drop ? 1 : 0;
            return !drop;
        });
        stamp_ = next_stamp();
        rows_ = std::move(kept);
        return dropped;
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

}  // namespace store
