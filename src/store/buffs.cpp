// Buffs and debuffs: the effects active on each entity and the intervals that
// ended.

#include "store/buffs.h"

#include "store/identities.h"
#include "store/internal.h"
#include "store/local_player.h"

namespace store {

using namespace internal;

namespace {

// This is 2^32 - 1, the largest unsigned 32-bit value, or about 49.7 days in milliseconds.
// record_self_aura ignores anything shorter.
constexpr int64_t kPermanentAuraMs = 4'294'967'295;

// Refreshes an effect that the same skill applied again: a new end, and the
// caster when it was unknown.
void refresh_effect(ActiveEffect& effect, EntityId caster, int64_t end_ms) {
    // start_ms stays as it was, so repeated applications end up as one long interval in the
    // records. The new end replaces the old one even when it is earlier.
    effect.end_ms = end_ms;
    if (is_valid_entity(caster) && !is_valid_entity(effect.caster_id)) effect.caster_id = caster;
}

// The end is passed in apart from the effect because callers cut it short or zero it. Stacks and
// sequence are not carried into the record.
BuffRecord record_of(const ActiveEffect& effect, EntityId entity, uint32_t slot, int64_t end_ms) {
    BuffRecord record;
    record.abnormal_id = effect.abnormal_id;
    record.start_ms = effect.start_ms;
    record.end_ms = end_ms;
    record.entity_id = entity;
    record.skill_code = effect.skill_code;
    record.slot = slot;
    record.caster_id = effect.caster_id;
    record.effect_level = effect.level;
    // Tested on the effect's own end, not on the end_ms argument, so a toggle that is removed now
    // still counts as a toggle.
    record.is_toggle = effect.end_ms == kToggleEndMs;
    return record;
}

// A running effect as a record: end 0 while it is still ahead of now.
BuffRecord running_record(const ActiveEffect& effect, EntityId entity, uint32_t slot, int64_t now_ms) {
    // With an end of 5,000, a reading at 4,000 gives end 0, while one at 5,000 gives 5,000, since
    // an effect ending exactly now is over.
    return record_of(effect, entity, slot, effect.end_ms > now_ms ? 0 : effect.end_ms);
}

// Looks up with find, so asking about an unknown entity adds no table. The pointer leads into the
// table itself: use it only while holding the lock, and not after the slot is erased.
ActiveEffect* effect_in_slot(DataStorage& s, EntityId entity, uint32_t slot) {
    auto table = s.effects_by_entity.find(entity);
    if (table == s.effects_by_entity.end()) return nullptr;
    auto effect = table->second.find(slot);
    return effect == table->second.end() ? nullptr : &effect->second;
}

// The key a record's entity is listed under; a negative id is listed under
// none, as no id asked matches it.
std::optional<uint32_t> listed_entity(int32_t entity) {
    // The cast is made only for ids of 0 and above; a negative one would otherwise turn into a
    // large key that could belong to another entity.
    return entity >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(entity)) : std::nullopt;
}

// The records of the entities `wanted` holds: the ended ones in the list's
// order, then the running ones, entity by entity in the set's order.
std::vector<BuffRecord> records_of(const DataStorage& s, const HashSet<EntityId>& wanted, int64_t now_ms) {
    // The caller holds the lock. Only the running part depends on how `wanted` is laid out, which
    // is why buff_records_of takes care over which set it passes.
    std::vector<BuffRecord> records;
    if (wanted.empty()) return records;
    s.ended_buffs.for_each_of(wanted, [&](const BuffRecord& record) { records.push_back(record); });
    for (EntityId entity : wanted) {
        auto table = s.effects_by_entity.find(entity);
        if (table == s.effects_by_entity.end()) continue;
        for (const auto& [slot, effect] : table->second) records.push_back(running_record(effect, entity, slot, now_ms));
    }
    return records;
}

}  // namespace

// The index is copied deeply, and dropped_ goes with it because the numbers in the index mean
// nothing without that offset.
EndedBuffs::EndedBuffs(const EndedBuffs& other)
    : records_(other.records_), dropped_(other.dropped_),
      by_entity_(other.by_entity_ ? std::make_unique<PlaceMap>(*other.by_entity_) : nullptr) {}

EndedBuffs& EndedBuffs::operator=(const EndedBuffs& other) {
    if (this != &other) {
        // The copy is finished before anything here changes, so a failed allocation leaves this
        // list as it was.
        EndedBuffs copy(other);
        swap(copy);
    }
    return *this;
}

EndedBuffs::PlaceMap& EndedBuffs::places_map() {
    if (!by_entity_) {
        // Has to be in scope while the map below is constructed, since that is when the map takes
        // its seeds.
        const SideHashSeeds side;
        by_entity_ = std::make_unique<PlaceMap>();
    }
    return *by_entity_;
}

void EndedBuffs::push_back(const BuffRecord& record) {
    if (const auto entity = listed_entity(record.entity_id)) {
        // Taken before the record goes in, so it is the number the new record will have. With 3
        // dropped and 5 held it is 8, and for_each_of later finds it at 8 - 3 = 5.
        places_map()[*entity].numbers.push_back(dropped_ + records_.size());
    }
    records_.push_back(record);
}

// The list must not be empty. The front record is the oldest, so its number is the first live one
// in its entity's list and moving `head` on by one is enough to forget it.
void EndedBuffs::pop_front() {
    if (const auto entity = listed_entity(records_.front().entity_id)) {
        auto found = by_entity_->find(*entity);
        Places& places = found->second;
        // An entity whose last record goes is taken out of the index, so for_each_entity names
        // only entities that still hold records.
        if (++places.head == places.numbers.size()) {
            by_entity_->erase(found);
        } else if (places.head >= 64 && places.head * 2 >= places.numbers.size()) {
            // Dead numbers are cut away only when there are at least 64 and they make up half the
            // list, which keeps the moving cheap per record. A list of 100 is cut at head 64,
            // leaving 36; a list of 200 waits until 100.
            places.numbers.erase(places.numbers.begin(), places.numbers.begin() + static_cast<std::ptrdiff_t>(places.head));
            places.head = 0;
        }
    }
    records_.pop_front();
    // Raising the offset as the deque shifts keeps the remaining numbers valid without rewriting
    // them.
    ++dropped_;
}

void EndedBuffs::clear() {
    records_.clear();
    // dropped_ can keep its value: no old numbers remain, and the next push counts on from it.
    if (by_entity_) by_entity_->clear();
}

void EndedBuffs::rename(EntityId from, EntityId to) {
    const auto was = static_cast<int32_t>(from);
    const auto now = static_cast<int32_t>(to);
    if (was == now) return;
    std::vector<uint64_t> renamed;  // the numbers of the records that change hands, oldest first
    for (size_t i = 0; i < records_.size(); ++i) {
        BuffRecord& record = records_[i];
        if (record.entity_id == was) {
            record.entity_id = now;
            renamed.push_back(dropped_ + i);
        }
        // Casters change on other entities' records too. That does not touch the index, which goes
        // by entity alone.
        if (record.caster_id == was) record.caster_id = now;
    }
    if (renamed.empty()) return;
    if (const auto key = listed_entity(was); key && by_entity_) by_entity_->erase(*key);
    const auto key = listed_entity(now);
    // Under a negative id the records stay in the list but are in no entity's places.
    if (!key) return;
    Places& into = places_map()[*key];
    std::vector<uint64_t> merged;
    merged.reserve(into.numbers.size() - into.head + renamed.size());
    // Both lists ascend, so {2, 5} and {3, 9} become {2, 3, 5, 9}. The order matters: pop_front
    // takes the first number as the oldest, and for_each_of does not sort when it reads a single
    // list.
    std::merge(into.numbers.begin() + static_cast<std::ptrdiff_t>(into.head), into.numbers.end(), renamed.begin(),
               renamed.end(), std::back_inserter(merged));
    into.numbers = std::move(merged);
    into.head = 0;
}

void apply_effect(StoreLock& store, EntityId entity, uint32_t slot, SkillCode skill, EntityId caster, int64_t start_ms,
                  int64_t duration_ms) {
    WriteLock lock(store.mutex);
    const int64_t end_ms = saturating_add(start_ms, duration_ms);
    // This creates the table even when a slot 0 call then finds nothing to refresh, so readers
    // must expect empty tables.
    auto& table = store.data.effects_by_entity[entity];
    if (slot != 0) {
        auto [it, created] = table.try_emplace(slot);
        if (!created && it->second.skill_code == skill) {
            refresh_effect(it->second, caster, end_ms);
            return;
        }
        // Another skill in the slot starts from a blank effect, so the stacks, level and abnormal
        // id of the one before do not carry over.
        ActiveEffect fresh;
        fresh.start_ms = start_ms;
        fresh.end_ms = end_ms;
        fresh.skill_code = skill;
        fresh.caster_id = caster;
        it->second = fresh;
        return;
    }
    // Slot 0 names no slot: refresh the timed effect of this skill that runs
    // longest.
    ActiveEffect* latest = nullptr;
    for (auto& [held_slot, effect] : table) {
        // Toggles are passed over because a refresh would overwrite the end that marks them as
        // toggles.
        if (effect.skill_code != skill || effect.end_ms == kToggleEndMs) continue;
        if (!latest || effect.end_ms >= latest->end_ms) latest = &effect;
    }
    if (latest) refresh_effect(*latest, caster, end_ms);
}

void remove_effects(StoreLock& store, EntityId entity, const std::vector<uint32_t>& slots, int64_t now_ms) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    auto table = s.effects_by_entity.find(entity);
    if (table == s.effects_by_entity.end()) return;
    for (uint32_t slot : slots) {
        auto effect = table->second.find(slot);
        if (effect == table->second.end()) continue;
        // The earlier of the two times counts. An effect due to end at 9,000 is recorded to 7,000
        // if removed then, but only to 9,000 if its removal arrives at 12,000.
        push_bounded(s.ended_buffs, record_of(effect->second, entity, slot, std::min(effect->second.end_ms, now_ms)),
                     kEndedBuffLimit);
        // A slot listed twice is recorded once, as the second lookup finds nothing. The entity's
        // table stays even when this empties it.
        table->second.erase(effect);
    }
}

void set_effect_abnormal_id(StoreLock& store, EntityId entity, uint32_t slot, uint32_t abnormal_id) {
    WriteLock lock(store.mutex);
    ActiveEffect* effect = effect_in_slot(store.data, entity, slot);
    // The id without its last digit must be the skill code: skill 12345 accepts 123450 to 123459.
    // An id meant for a skill that has since left the slot is thus ignored.
    if (effect && effect->skill_code == abnormal_id / 10) effect->abnormal_id = abnormal_id;
}

void set_effect_level(StoreLock& store, EntityId entity, uint32_t slot, uint32_t abnormal_id, uint8_t level) {
    WriteLock lock(store.mutex);
    ActiveEffect* effect = effect_in_slot(store.data, entity, slot);
    // Takes hold only after set_effect_abnormal_id has stored the same id; an effect with no id
    // yet matches none.
    if (effect && effect->abnormal_id == abnormal_id) effect->level = level;
}

void set_effect_stacks(StoreLock& store, EntityId entity, uint32_t slot, SkillCode skill, uint32_t stacks) {
    WriteLock lock(store.mutex);
    ActiveEffect* effect = effect_in_slot(store.data, entity, slot);
    if (!effect || effect->skill_code != skill) return;
    effect->stacks = stacks;
    // One counter serves the whole store, so sequences can be compared across entities. An effect
    // whose stacks were never set keeps 0.
    effect->sequence = store.data.effect_sequence.fetch_add(1) + 1;
}

void record_self_aura(StoreLock& store, EntityId entity, SkillCode skill, EntityId caster, int64_t time_ms,
                      int64_t duration_ms) {
    if (caster != entity || !is_valid_entity(entity) || duration_ms < kPermanentAuraMs) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    s.self_aura_last_ms[entity] = time_ms;
    // The time above moves on with every application, but the owner is worked out again only when
    // the skill is new for this entity.
    if (s.self_auras[entity].insert(skill).second) assign_self_buff_owner(s, entity, false);
}

std::vector<ActiveEffectView> collect_active_effects(StoreLock& store, const std::vector<EntityId>& entities) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    std::vector<ActiveEffectView> views;
    for (EntityId entity : entities) {
        auto table = s.effects_by_entity.find(entity);
        if (table == s.effects_by_entity.end()) continue;
        for (const auto& [slot, effect] : table->second) {
            // Views hold copies, so they stay valid once the lock is released. Effects past their
            // end but not yet removed are included.
            views.push_back(ActiveEffectView{effect, entity, slot, effect.end_ms == kToggleEndMs});
        }
    }
    return views;
}

std::vector<BuffRecord> buff_records_for(StoreLock& store, const std::vector<EntityId>& entities) {
    const int64_t now_ms = store_now_ms();
    // Built before the lock is taken to keep the hold short; it also merges entities that were
    // listed twice.
    HashSet<EntityId> wanted(entities.begin(), entities.end());
    ReadLock lock(store.mutex);
    return records_of(store.data, wanted, now_ms);
}

std::vector<BuffRecord> buff_records_of(StoreLock& store, const std::function<bool(EntityId)>& asked,
                                        const std::function<std::vector<EntityId>()>& all_asked) {
    const int64_t now_ms = store_now_ms();
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    std::vector<EntityId> holders;
    for (const auto& [entity, table] : s.effects_by_entity) {
        // `asked` and `all_asked` run under the read lock, so they must not lock the store
        // themselves. Empty tables are left out, as counting them could lay out the whole set for
        // nothing.
        if (!table.empty() && asked(entity)) holders.push_back(entity);
    }
    if (holders.size() >= 2) {
        // Their running records come in the whole set's order.
        const std::vector<EntityId> entities = all_asked();
        const HashSet<EntityId> wanted(entities.begin(), entities.end());
        return records_of(s, wanted, now_ms);
    }
    // At most one running table: the set's layout orders nothing, and the
    // ended records come in the list's order whatever asks for them.
    s.ended_buffs.for_each_entity([&](EntityId entity) {
        // Only the entity with running effects could come up twice, since for_each_entity names
        // each one once.
        if ((holders.empty() || holders.front() != entity) && asked(entity)) holders.push_back(entity);
    });
    const HashSet<EntityId> wanted(holders.begin(), holders.end());
    return records_of(s, wanted, now_ms);
}

std::vector<BuffRecord> all_buff_records(StoreLock& store) {
    const int64_t now_ms = store_now_ms();
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    // Copies the list directly, so records under negative ids are included, which the per-entity
    // index leaves out.
    std::vector<BuffRecord> records(s.ended_buffs.begin(), s.ended_buffs.end());
    for (const auto& [entity, table] : s.effects_by_entity) {
        for (const auto& [slot, effect] : table) records.push_back(running_record(effect, entity, slot, now_ms));
    }
    return records;
}

}  // namespace store
