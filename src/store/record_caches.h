#pragma once
// The record's look-up caches (fields of store::StoreFields): each keeps an
// answer that the hit path or a query asks again and again, and is refreshed
// from the stamps it names or emptied with what it caches. None of them
// changes an answer; they only spare table look-ups.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/containers.h"
#include "store/ids.h"

namespace store {

struct StoreFields;

// The entities of one class as of `changes` (and of `size` entries): the
// own-character checks run for every class-skill hit and want only the
// entities of their class. Refreshed by entities_of_class.
struct ClassMembers {
    uint64_t changes = UINT64_MAX;
    size_t size = 0;
    ClassIndex class_index = kUnknownClass;
    std::vector<EntityId> entities;
};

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
};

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
};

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
};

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
};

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
};

}  // namespace store
