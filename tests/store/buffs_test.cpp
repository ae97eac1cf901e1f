#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "epoch_support.h"
#include "store/buffs.h"

namespace store {
namespace {

class BuffTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    const ActiveEffect& effect(EntityId entity, uint32_t slot) { return s.effects_by_entity.at(entity).at(slot); }
};

TEST_F(BuffTest, RefreshKeepsStartAndAnotherSkillReplacesWithoutRecord) {
    apply_effect(store, 7, 3, 1234, 0, kT0, 10'000);
    apply_effect(store, 7, 3, 1234, 5, kT0 + 4000, 10'000);
    EXPECT_EQ(effect(7, 3).start_ms, kT0);
    EXPECT_EQ(effect(7, 3).end_ms, kT0 + 14'000);
    EXPECT_EQ(effect(7, 3).caster_id, 5u);  // an unknown caster is filled
    apply_effect(store, 7, 3, 1234, 9, kT0 + 5000, 10'000);
    EXPECT_EQ(effect(7, 3).caster_id, 5u);  // a known one stays

    apply_effect(store, 7, 3, 4321, 2, kT0 + 6000, 1000);
    EXPECT_EQ(effect(7, 3).skill_code, 4321u);
    EXPECT_EQ(effect(7, 3).start_ms, kT0 + 6000);
    EXPECT_TRUE(s.ended_buffs.empty());
}

TEST_F(BuffTest, SlotZeroRefreshesTheLatestTimedEffectOfTheSkill) {
    apply_effect(store, 7, 0, 1234, 0, kT0, 1000);  // nothing to refresh
    ASSERT_TRUE(s.effects_by_entity.contains(7));
    EXPECT_TRUE(s.effects_by_entity.at(7).empty());

    apply_effect(store, 7, 1, 1234, 0, kT0, 1000);
    apply_effect(store, 7, 2, 1234, 0, kT0, 5000);
    apply_effect(store, 7, 3, 1234, 0, kT0, kToggleEndMs);  // toggles are never refreshed
    apply_effect(store, 7, 0, 1234, 3, kT0 + 100, 20'000);
    EXPECT_EQ(effect(7, 1).end_ms, kT0 + 1000);
    EXPECT_EQ(effect(7, 2).end_ms, kT0 + 20'100);
    EXPECT_EQ(effect(7, 2).caster_id, 3u);
    EXPECT_EQ(effect(7, 3).end_ms, kToggleEndMs);
}

TEST_F(BuffTest, RemovalWritesRecordsInSlotOrder) {
    apply_effect(store, 7, 1, 1111, 4, kT0, 10'000);
    apply_effect(store, 7, 2, 2222, 4, kT0, INT64_MAX);  // saturates to the toggle mark
    set_effect_abnormal_id(store, 7, 1, 11'112);
    set_effect_level(store, 7, 1, 11'112, 3);
    remove_effects(store, 7, {2, 9, 1}, kT0 + 2000);
    remove_effects(store, 8, {1}, kT0 + 2000);  // no effects: nothing

    ASSERT_EQ(s.ended_buffs.size(), 2u);
    const BuffRecord& toggle = s.ended_buffs[0];
    EXPECT_TRUE(toggle.is_toggle);
    EXPECT_EQ(toggle.end_ms, kT0 + 2000);
    EXPECT_EQ(toggle.slot, 2u);
    const BuffRecord& timed = s.ended_buffs[1];
    EXPECT_FALSE(timed.is_toggle);
    EXPECT_EQ(timed.end_ms, kT0 + 2000);
    EXPECT_EQ(timed.abnormal_id, 11'112u);
    EXPECT_EQ(timed.effect_level, 3);
    EXPECT_EQ(timed.caster_id, 4u);
    EXPECT_TRUE(s.effects_by_entity.at(7).empty());

    // An effect that ran out before the removal ends at its own end.
    apply_effect(store, 7, 1, 1111, 4, kT0, 500);
    remove_effects(store, 7, {1}, kT0 + 2000);
    EXPECT_EQ(s.ended_buffs.back().end_ms, kT0 + 500);
}

TEST_F(BuffTest, EndedBuffsAreBounded) {
    for (size_t i = 0; i < kEndedBuffLimit + 5; ++i) {
        apply_effect(store, 7, 1, 1111, 0, kT0 + static_cast<int64_t>(i), 10);
        remove_effects(store, 7, {1}, kT0 + static_cast<int64_t>(i) + 1);
    }
    ASSERT_EQ(s.ended_buffs.size(), kEndedBuffLimit);
    EXPECT_EQ(s.ended_buffs.front().start_ms, kT0 + 5);  // the oldest went first
}

TEST_F(BuffTest, AbnormalIdLevelAndStacksNeedMatchingEffect) {
    apply_effect(store, 7, 1, 1234, 0, kT0, 1000);
    set_effect_abnormal_id(store, 7, 1, 99'990);  // a tenth of 9999: not this skill
    EXPECT_FALSE(effect(7, 1).abnormal_id);
    set_effect_level(store, 7, 1, 12'345, 2);  // no abnormal id yet
    EXPECT_FALSE(effect(7, 1).level);
    set_effect_abnormal_id(store, 7, 1, 12'345);
    EXPECT_EQ(effect(7, 1).abnormal_id, 12'345u);
    set_effect_level(store, 7, 1, 12'346, 2);
    EXPECT_FALSE(effect(7, 1).level);

    set_effect_stacks(store, 7, 1, 9999, 4);  // other skill: ignored
    EXPECT_EQ(s.effect_sequence.load(), 0u);
    set_effect_stacks(store, 7, 1, 1234, 4);
    set_effect_stacks(store, 7, 1, 1234, 5);
    EXPECT_EQ(s.effect_sequence.load(), 2u);
    EXPECT_EQ(effect(7, 1).stacks, 5u);
    EXPECT_EQ(effect(7, 1).sequence, 2u);
}

TEST_F(BuffTest, SelfAuraOnlyForPermanentAurasOnOneself) {
    record_self_aura(store, 7, 100, 8, kT0, 4'294'967'295);  // cast by another
    record_self_aura(store, 7, 101, 7, kT0, 4'294'967'294);  // finite
    record_self_aura(store, 0, 102, 0, kT0, 4'294'967'295);  // no entity
    EXPECT_TRUE(s.self_auras.empty());
    EXPECT_TRUE(s.self_aura_last_ms.empty());
    record_self_aura(store, 7, 100, 7, kT0 + 5, 4'294'967'295);
    record_self_aura(store, 7, 100, 7, kT0 + 9, INT64_MAX);
    EXPECT_EQ(s.self_auras.at(7).size(), 1u);
    EXPECT_EQ(s.self_aura_last_ms.at(7), kT0 + 9);
}

TEST_F(BuffTest, RecordsCopyRunningAndEndedEffects) {
    apply_effect(store, 7, 1, 1111, 0, kT0 - 1000, 5000);   // running
    apply_effect(store, 7, 2, 2222, 0, kT0 - 1000, 500);    // past its end, still active
    apply_effect(store, 7, 3, 3333, 0, kT0 - 1000, INT64_MAX);  // toggle
    apply_effect(store, 8, 1, 4444, 0, kT0 - 1000, 500);
    remove_effects(store, 8, {1}, kT0 - 800);

    auto mine = buff_records_for(store, {7, 7});
    ASSERT_EQ(mine.size(), 3u);
    std::map<uint32_t, BuffRecord> by_slot;
    for (const auto& r : mine) by_slot[r.slot] = r;
    EXPECT_EQ(by_slot[1].end_ms, 0);
    EXPECT_FALSE(by_slot[1].is_toggle);
    EXPECT_EQ(by_slot[2].end_ms, kT0 - 500);
    EXPECT_FALSE(by_slot[2].is_toggle);
    EXPECT_EQ(by_slot[3].end_ms, 0);
    EXPECT_TRUE(by_slot[3].is_toggle);

    auto all = all_buff_records(store);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front().entity_id, 8u);  // ended ones first
    EXPECT_EQ(all.front().end_ms, kT0 - 800);
    EXPECT_TRUE(buff_records_for(store, {}).empty());

    auto views = collect_active_effects(store, {8, 7});
    ASSERT_EQ(views.size(), 3u);
    for (const auto& v : views) {
        EXPECT_EQ(v.entity_id, 7u);
        EXPECT_EQ(v.is_toggle, v.slot == 3);
    }
}

// The places kept per entity must follow the list through every change: a
// look-up answers what a walk of every record would, in the list's order.
TEST(EndedBuffsTest, EntityLookUpFollowsTheListThroughEveryChange) {
    const auto record = [](int32_t entity, int32_t caster, int64_t start) {
        BuffRecord r;
        r.entity_id = entity;
        r.caster_id = caster;
        r.start_ms = start;
        return r;
    };
    const std::vector<IdSet> asked = {{3}, {3, 7}, {3, 7, 11, 500}, {0, 1, 2}, {}};
    const auto check = [&](const EndedBuffs& buffs, const char* step) {
        for (const IdSet& wanted : asked) {
            std::vector<BuffRecord> walked;
            for (const BuffRecord& r : buffs.records()) {
                if (r.entity_id >= 0 && wanted.contains(static_cast<uint32_t>(r.entity_id))) walked.push_back(r);
            }
            std::vector<BuffRecord> found;
            buffs.for_each_of(wanted, [&](const BuffRecord& r) { found.push_back(r); });
            EXPECT_EQ(found, walked) << step << ", " << wanted.size() << " asked";
        }
    };

    EndedBuffs buffs;
    check(buffs, "empty");
    // Many entities, so that a few asked are looked up rather than walked.
    int64_t t = 0;
    for (int round = 0; round < 40; ++round) {
        for (int32_t entity : {0, 1, 2, 3, 5, 7, 11, 13, 17, 19, -4, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73}) {
            buffs.push_back(record(entity, entity == 3 ? 7 : 3, ++t));
        }
    }
    check(buffs, "pushed");

    // The oldest go first, as at the bound; an entity's whole run goes too.
    for (int i = 0; i < 300; ++i) buffs.pop_front();
    check(buffs, "dropped");

    // Into an entity that holds records: the two runs interleave.
    buffs.rename(7, 3);
    check(buffs, "merged");
    EXPECT_TRUE(std::any_of(buffs.begin(), buffs.end(), [](const BuffRecord& r) { return r.caster_id == 3; }));
    EXPECT_FALSE(std::any_of(buffs.begin(), buffs.end(), [](const BuffRecord& r) { return r.caster_id == 7; }));
    buffs.rename(11, 500);  // a new id
    buffs.rename(13, static_cast<EntityId>(-9));  // a negative one: no id asked matches it
    buffs.rename(static_cast<EntityId>(-4), 2);  // unlisted records become listed ones
    check(buffs, "renamed");

    for (int i = 0; i < 10; ++i) buffs.push_back(record(3, 0, ++t));
    buffs.push_back(record(500, 0, ++t));
    check(buffs, "pushed after the renames");

    const EndedBuffs copy = buffs;
    EndedBuffs moved = std::move(buffs);
    for (int i = 0; i < 200; ++i) moved.pop_front();
    check(copy, "copy");
    check(moved, "moved, then dropped");

    moved.clear();
    check(moved, "cleared");
    moved.push_back(record(3, 0, ++t));
    moved.push_back(record(7, 0, ++t));
    check(moved, "pushed after the clear");
}

// The store's look-up and a direct pass of its records agree, bound and all.
TEST_F(BuffTest, RecordsForEntitiesFollowTheBound) {
    for (size_t i = 0; i < kEndedBuffLimit + 50; ++i) {
        const EntityId entity = i % 1000 == 0 ? 7 : 100 + static_cast<EntityId>(i % 97);
        apply_effect(store, entity, 1, 1111, 0, kT0 + static_cast<int64_t>(i), 10);
        remove_effects(store, entity, {1}, kT0 + static_cast<int64_t>(i) + 1);
    }
    std::vector<BuffRecord> walked;
    for (const BuffRecord& r : s.ended_buffs) {
        if (r.entity_id == 7) walked.push_back(r);
    }
    ASSERT_EQ(walked.size(), 100u);  // the first went with the bound
    EXPECT_EQ(buff_records_for(store, {7, 8}), walked);
}

// Asking by a test of the entities reads what asking for all of them reads:
// the same records in the same order, one seed drawn either way. Each way
// runs on a thread of its own, so that both lay their sets out with the same
// seed.
TEST_F(BuffTest, RecordsOfTheAskedAreThoseOfTheWholeRequest) {
    struct Read {
        std::vector<BuffRecord> records;
        uint64_t seeds = 0;
        bool listed = false;  // the whole request was asked for
    };
    const auto on_fresh_thread = [](const std::function<Read()>& work) {
        Read out;
        std::thread([&] { out = work(); }).join();
        return out;
    };
    const auto ended = [&](EntityId entity, EntityId caster, uint32_t slot, int64_t start) {
        apply_effect(store, entity, slot, 1000 + slot, caster, start, 10'000);
        remove_effects(store, entity, {slot}, start + 500);
    };
    const auto running = [&](EntityId entity, EntityId caster, uint32_t slot) {
        apply_effect(store, entity, slot, 2000 + slot, caster, kT0 - 100, 60'000);
    };
    // Asked: a few the fight holds and many names, enough that the set grows.
    std::vector<EntityId> request = {500, 501, 9};
    for (EntityId id = 100; id < 180; ++id) request.push_back(id);
    const auto is_asked = [&](EntityId id) { return std::find(request.begin(), request.end(), id) != request.end(); };

    struct Case {
        const char* what;
        std::function<void()> add;
    };
    const Case cases[] = {
        {"no records", [] {}},
        {"ended records of a buffer outside the fight", [&] { ended(150, 150, 1, kT0 - 90'000); }},
        {"ended records of an entity not asked for", [&] { ended(777, 150, 2, kT0 - 80'000); }},
        {"an unlisted (negative) entity's record",
         [&] { ended(static_cast<EntityId>(-3), 150, 3, kT0 - 70'000); }},
        {"one running table, on the target", [&] { running(9, 150, 1); }},
        {"a running table not asked for", [&] { running(778, 150, 1); }},
        {"ended records interleaved", [&] {
             for (int i = 0; i < 30; ++i) ended(i % 2 ? 500 : 120, 150, 4, kT0 - 60'000 + i);
         }},
        {"running tables on two asked entities", [&] { running(501, 150, 2); }},
        {"running tables on many asked entities", [&] {
             for (EntityId id = 100; id < 180; id += 7) running(id, 9, 3);
         }},
    };
    for (const Case& c : cases) {
        c.add();
        const Read whole = on_fresh_thread([&] {
            Read out;
            const uint64_t before = hash_seeds_drawn();
            out.records = buff_records_for(store, request);
            out.seeds = hash_seeds_drawn() - before;
            return out;
        });
        const Read asked = on_fresh_thread([&] {
            Read out;
            const uint64_t before = hash_seeds_drawn();
            out.records = buff_records_of(store, is_asked, [&] {
                out.listed = true;
                return request;
            });
            out.seeds = hash_seeds_drawn() - before;
            return out;
        });
        EXPECT_EQ(asked.records, whole.records) << c.what;
        EXPECT_EQ(asked.seeds, whole.seeds) << c.what;
        size_t running_tables = 0;
        for (const auto& [entity, table] : s.effects_by_entity) running_tables += !table.empty() && is_asked(entity);
        EXPECT_EQ(asked.listed, running_tables >= 2) << c.what;
    }
}

}  // namespace
}  // namespace store
