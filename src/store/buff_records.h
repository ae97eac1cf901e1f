#pragma once
// The buffs and debuffs the store keeps: the active effects and the ended
// intervals, which are the replay's own buff records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "replay/timeline_records.h"
#include "store/id_set.h"
#include "store/ids.h"

namespace store {

// The buff timeline records the store keeps are the replay's own records.
using replay::BuffRecord;

// Ended buff intervals: a long raid of a full force refreshes a few thousand
// an hour; the oldest go first past this.
inline constexpr size_t kEndedBuffLimit = 100'000;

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

}  // namespace store
