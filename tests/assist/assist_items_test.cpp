/*
 * Exercises the functions that turn the shared combat state into lists for display, and then the
 * JSON form of those lists. The tests write straight into SharedCombatAssist::value or a store and
 * mostly compare whole results, so ordering and tie rules are checked along with the values.
 * Collecting cooldowns can also prune the state it reads, so tests about listing first set
 * last_prune_ms to kNow. The boss, activity and unmapped-skill readers are pulled one item at a
 * time until they return nothing.
 */
#include "assist/assist_items.h"

#include <gtest/gtest.h>

#include <mutex>

#include "assist/abnormal_rows.h"
#include "fixture_support.h"
#include "store/buffs.h"
#include "store/data_storage.h"

namespace assist {
namespace {

// Builds a cooldown from its end rather than its start: the start is kNow + end_offset - duration,
// so offset 3'000 with duration 10'000 started 7'000 ms ago and has 3'000 ms left. A negative
// offset is one already over.
SkillCooldown cooldown(uint32_t skill, int64_t end_offset, int64_t duration = 10'000, int64_t updated = 0) {
    return SkillCooldown{skill, kNow + end_offset - duration, duration, updated, 0, 0};
}

std::vector<uint32_t> skills_of(const std::vector<SkillCooldown>& cds) {
    std::vector<uint32_t> out;
    for (const auto& cd : cds) out.push_back(cd.skill);
    return out;
}

TEST(CollectCooldowns, ListingWindowMergeAndOrder) {
    SharedCombatAssist assist;
    auto& cds = assist.value.cooldowns;
    assist.value.last_prune_ms = kNow;  // no prune in this test
    cds[1][100] = cooldown(100, -4'999);  // ended 4,999 ms ago: listed, first
    cds[1][101] = cooldown(101, -5'000);  // 5,000 ms ago: not listed
    cds[1][102] = cooldown(102, 3'000);
    cds[1][103] = cooldown(103, 3'000);   // equal remaining: by code
    cds[1][200] = cooldown(200, 8'000, 10'000, 50);
    cds[2][200] = cooldown(200, 1'000, 10'000, 60);  // newer: wins
    cds[1][300] = cooldown(300, 8'000, 10'000, 70);  // equal updates: the earlier actor wins
    cds[2][300] = cooldown(300, 1'000, 10'000, 70);

    const uint32_t actors[] = {1, 2, 99};
    const auto listed = collect_cooldowns(assist, actors, kNow);
    // Ordered by time left after merging: 100 is over, 200 has 1'000 ms from actor 2, 102 and 103
    // have 3'000, and 300 has 8'000 from actor 1. Actor 99 has no entry and adds nothing.
    EXPECT_EQ(skills_of(listed), (std::vector<uint32_t>{100, 200, 102, 103, 300}));
    EXPECT_EQ(listed[1], cds[2][200]);
    EXPECT_EQ(listed[4], cds[1][300]);
    EXPECT_EQ(assist.value.last_prune_ms, kNow);
    // Skill 101 was left out of the list but stays in the state, because dropping it from there is
    // the work of the prune.
    EXPECT_TRUE(cds[1].contains(101));

    // An empty list answers nothing and touches nothing.
    assist.value.last_prune_ms = 0;
    EXPECT_TRUE(collect_cooldowns(assist, {}, kNow).empty());
    EXPECT_EQ(assist.value.last_prune_ms, 0);
}

TEST(CollectCooldowns, PruneTiming) {
    SharedCombatAssist assist;
    auto& state = assist.value;
    const uint32_t actors[] = {1};
    auto fill = [&] {
        state.cooldowns[1][7] = SkillCooldown{7, 0, 1'000, 0, 0, 0};  // long finished
        state.cooldowns[3];                                          // an empty map
    };
    fill();
    state.last_prune_ms = 75'000;
    collect_cooldowns(assist, actors, 100'000);  // 25,000 ms later: not due
    EXPECT_EQ(state.last_prune_ms, 75'000);
    EXPECT_TRUE(state.cooldowns.contains(1) && state.cooldowns.contains(3));
    // 105'000 - 75'000 = 30'000 ms makes the prune due. It covers the whole state: actor 3 was not
    // asked for, and its empty map goes too.
    EXPECT_TRUE(collect_cooldowns(assist, actors, 105'000).empty());  // due
    EXPECT_EQ(state.last_prune_ms, 105'000);
    EXPECT_TRUE(state.cooldowns.empty());

    // A clock that went back prunes and takes the earlier time.
    fill();
    collect_cooldowns(assist, actors, 90'000);
    EXPECT_EQ(state.last_prune_ms, 90'000);
    EXPECT_TRUE(state.cooldowns.empty());

    // A cooldown that ended exactly 5,000 ms before a due prune goes; one
    // that ended 4,999 ms before stays.
    state.cooldowns[1][8] = SkillCooldown{8, 200'000, 1'000, 0, 0, 0};
    state.cooldowns[1][9] = SkillCooldown{9, 200'001, 1'000, 0, 0, 0};
    // The finish times are 201'000 and 201'001, which is 5'000 and 4'999 ms before 206'000. The
    // state was last pruned at 90'000, so this call is due.
    EXPECT_EQ(skills_of(collect_cooldowns(assist, actors, 206'000)), std::vector<uint32_t>{9});
    EXPECT_EQ(state.cooldowns[1].size(), 1u);
}

TEST(BossCooldownItems, BossByBossAsItems) {
    SharedCombatAssist assist;
    assist.value.last_prune_ms = kNow;
    assist.value.cooldowns[5][2'000'001] = cooldown(2'000'001, 4'000);
    assist.value.cooldowns[5][2'000'002] = cooldown(2'000'002, -1'000);
    assist.value.cooldowns[6][2'000'003] = SkillCooldown{2'000'003, kNow - 500, 3'000, kNow, 1, 2};
    // The bosses come in the order given, 6 before 5, and 7 has no cooldowns so it yields nothing.
    // Inside boss 5 the item with less time left comes first.
    auto cursor = boss_cooldown_items({6, 7, 5}, kNow, assist);
    std::vector<AssistItem> items;
    while (auto item = next_boss_cooldown_item(cursor)) items.push_back(*item);
    // Time left is cut off at 0: skill 2'000'002 ended 1'000 ms ago and started 10'000 ms before
    // that, at kNow - 11'000. Skill 2'000'003 has 3'000 - 500 = 2'500 ms left.
    const std::vector<AssistItem> expected = {
        {2'000'003, AssistItemKind::BossCooldown, kNow - 500, 3'000, 2'500, 1, 2, std::nullopt, 6},
        {2'000'002, AssistItemKind::BossCooldown, kNow - 11'000, 10'000, 0, 0, 0, std::nullopt, 5},
        {2'000'001, AssistItemKind::BossCooldown, kNow - 6'000, 10'000, 4'000, 0, 0, std::nullopt, 5},
    };
    EXPECT_EQ(items, expected);
    EXPECT_FALSE(next_boss_cooldown_item(cursor));
}

TEST(AssistLists, SeenSkillsActivityAndCasts) {
    SharedCombatAssist assist;
    assist.value.seen_skills[1] = {10, 11};
    assist.value.seen_skills[2] = {11, 12, 10};
    const uint32_t actors[] = {2, 3, 1};
    // First appearance decides the order: actor 2 gives 11, 12, 10, actor 3 has no list, and actor
    // 1 repeats codes already taken.
    EXPECT_EQ(collect_seen_skills(assist, actors), (std::vector<uint32_t>{11, 12, 10}));

    auto& cds = assist.value.cooldowns;
    cds[1][10] = cooldown(10, 0, 1'000, 500);
    cds[1][11] = cooldown(11, 0, 1'000, 900);
    cds[4];  // an empty map counts, with 0
    const uint32_t allies[] = {3, 1, 4};
    size_t position = 0;
    std::vector<ActorActivity> activity;
    while (auto next = first_cooldown_activity(assist.value, allies, position)) activity.push_back(*next);
    // position moves past the allies already looked at. Ally 3 has no map and is skipped, ally 1
    // reports its latest update, 900 rather than 500, and ally 4 reports 0.
    EXPECT_EQ(activity, (std::vector<ActorActivity>{{900, 1}, {0, 4}}));
    activity.push_back({900, 0x8000'0000u});  // a negative id sorts below
    activity.push_back({900, 7});
    sort_by_recent_activity(activity);
    // Latest activity first; at equal times the higher id, compared as signed, so 7, then 1, then
    // 0x8000'0000.
    EXPECT_EQ(activity, (std::vector<ActorActivity>{{900, 7}, {900, 1}, {900, 0x8000'0000u}, {0, 4}}));

    std::vector<BossCastItem> casts = {
        {1, 0, 100, 0, false, 5'000, 3'000, 0},
        {2, 0, 101, 0, false, 6'000, 1'000, 0},
        {3, 0, 102, 0, false, 4'000, 3'000, 0},
    };
    sort_casts_by_end(casts);
    EXPECT_EQ(casts[0].caster_id, 2);  // 2 and 3 both end at 7,000: input order kept
    EXPECT_EQ(casts[1].caster_id, 3);
    EXPECT_EQ(casts[2].caster_id, 1);
}

TEST(AssistLists, ClassBand) {
    const struct {
        std::vector<uint32_t> codes;
        uint32_t band;
    } cases[] = {
        {{11'000'000, 12'000'001, 12'999'999}, 12},
        {{12'000'000, 11'000'000}, 11},
        {{9'999'999, 20'000'000}, 0},
        {{}, 0},
        {{19'100'000, 4'000'000'000u}, 19},
    };
    // The band is the code divided by 1'000'000, so 12'999'999 still gives 12. With one code each
    // for 12 and 11 the answer is 11. Bands 9, 20 and 4'000 do not count.
    for (const auto& c : cases) EXPECT_EQ(class_band_of(c.codes), c.band);
}

// Takes the store lock itself, so build_target_stats must call it without holding that lock: a
// thread that locks a standard shared mutex it already holds has undefined behaviour. The test's
// own locks sit in blocks that close first for the same reason.
std::optional<int64_t> gear_of(store::StoreLock& store, uint32_t entity) {
    std::shared_lock lock(store.mutex);
    return entity == 31 ? std::optional<int64_t>(0) : std::optional<int64_t>(4'200);
}
std::optional<int64_t> power_of(store::StoreLock&, uint32_t entity) {
    return entity == 30 ? std::optional<int64_t>(123'456) : std::nullopt;
}

TEST(AssistLists, TargetStats) {
    auto store = store::new_data_storage();
    {
        std::unique_lock lock(store->mutex);
        auto& s = store->data;
        s.players.insert(30);
        s.nicknames[30] = "Ayla";
        s.nicknames[31] = "";           // a player with an empty name
        s.class_by_entity[32] = 3;      // known only by its class
        s.players.insert(33);
        s.mob_codes[33] = 2'000'001;    // a mob
        s.players.insert(34);
        s.summon_owner[34] = 30;        // a summon
    }
    const uint32_t excluded[] = {35};
    {
        std::unique_lock lock(store->mutex);
        store->data.players.insert(35);
    }
    auto stats = build_target_stats(*store, 30, excluded, gear_of, power_of);
    EXPECT_EQ(stats, (TargetStats{30, "Ayla", 4'200, 123'456}));
    stats = build_target_stats(*store, 31, excluded, gear_of, power_of);
    EXPECT_EQ(stats, (TargetStats{31, "#31", std::nullopt, std::nullopt}));  // a gear score of 0 is absent
    stats = build_target_stats(*store, 32, excluded, gear_of, power_of);
    EXPECT_EQ(stats, (TargetStats{32, "#32", 4'200, std::nullopt}));
    // In order: no entity, a negative id, a mob, a summon, an excluded player and an id the store
    // has no record of. Being in players does not save 33, 34 or 35.
    for (int32_t none : {0, -30, 33, 34, 35, 36}) {
        EXPECT_EQ(build_target_stats(*store, none, excluded, gear_of, power_of), std::nullopt) << none;
    }
}

TEST(AssistJson, ByteExactMembers) {
    std::string out;
    serialize_assist_items(out, "targetDebuffs",
                           {{17, AssistItemKind::Target, 1'000, 9'000, 2'500, 0, 0, std::nullopt, -5},
                            {9007, AssistItemKind::AllyCooldown, -2, 3, 4, 1, 3, 7u, 12}});
    // The text is compared byte for byte, so member order, the lack of spaces and null for an
    // absent stack count are all part of the contract. The serializer writes one named member
    // without outer braces.
    EXPECT_EQ(out,
              R"("targetDebuffs":[{"skillCode":17,"kind":"target","startedMs":1000,"durationMs":9000,)"
              R"("remainingMs":2500,"charges":0,"maxCharges":0,"stackCount":null,"casterId":-5},)"
              R"({"skillCode":9007,"kind":"allyCooldown","startedMs":-2,"durationMs":3,"remainingMs":4,)"
              R"("charges":1,"maxCharges":3,"stackCount":7,"casterId":12}])");
    // The serializers append to out and add no separators between members, which is why the test
    // clears it first and puts the commas in by hand.
    out.clear();
    serialize_assist_items(out, "cooldowns", {});
    out += ',';
    serialize_boss_casts(out, {{-1, 2'000'001, 1'500'000, 40, true, 100, 2'500, 0}});
    out += ',';
    serialize_boss_skill_owners(out, {{1'500'000, "Vorgath \"A\""}});
    out += ',';
    serialize_abnormal_ids(out, {{13, 131}, {17, 171}});
    out += ',';
    serialize_boss_skill_owners(out, {});
    out += ',';
    serialize_target_stats(out, TargetStats{7, "#7", std::nullopt, 9});
    out += ',';
    serialize_target_stats(out, std::nullopt);
    EXPECT_EQ(out,
              R"("cooldowns":[],"bossCasts":[{"casterId":-1,"mobCode":2000001,"skillCode":1500000,"targetId":40,)"
              R"("targetIsMe":true,"startedMs":100,"castMs":2500,"remainingMs":0}],)"
              R"("bossSkillOwners":{"1500000":"Vorgath \"A\""},"abnormalIds":{"13":131,"17":171},)"
              R"("bossSkillOwners":{},"targetStats":{"entityId":7,"nickname":"#7","gearScore":null,"combatPower":9},)"
              R"("targetStats":null)");
}

TEST(AssistLists, BossSkillFilters) {
    CombatAssistState state;
    state.seen_boss_skills = {1, 2};
    state.boss_skill_owners = {{10, "a"}, {12, "b"}};
    EXPECT_FALSE(is_absent_from(state, 2));
    EXPECT_TRUE(is_absent_from(state, 3));

    const uint32_t codes[] = {10, 11, 12, 13, 11};
    const BossCastItem casts[] = {
        {5, 0, 14, 0, false, 0, 0, 0},
        {6, 0, 15, 0, false, 0, 0, 0},  // another caster
        {5, 0, 10, 0, false, 0, 0, 0},  // named
        {5, 0, 11, 0, false, 0, 0, 0},
    };
    UnmappedSkillCursor cursor{&state, codes, casts, 5};
    std::vector<uint32_t> out;
    while (auto code = next_unmapped_skill(cursor)) out.push_back(*code);
    // The codes are read first, then the skills of casts made by caster 5; 10 and 12 have owners
    // and are skipped. Repeats are kept, so 11 comes out three times.
    EXPECT_EQ(out, (std::vector<uint32_t>{11, 13, 11, 14, 11}));
}

// --- Buffs and debuffs of one entity ---

store::ActiveEffectView instance(uint32_t key, uint32_t skill, int64_t end_offset, uint32_t caster = kHolder,
                                 std::optional<uint32_t> stacks = std::nullopt, uint64_t sequence = 0,
                                 std::optional<uint32_t> abnormal = std::nullopt) {
    store::ActiveEffectView v;
    v.effect.abnormal_id = abnormal;
    v.effect.stacks = stacks;
    v.effect.start_ms = kNow - 1'000;
    // INT64_MAX stands for open-ended and is tested before the addition, because kNow + INT64_MAX
    // would overflow a signed integer. Other instances last end_offset + 1'000 ms in total.
    v.effect.end_ms = end_offset == INT64_MAX ? store::kToggleEndMs : kNow + end_offset;
    v.effect.sequence = sequence;
    v.effect.skill_code = skill;
    v.effect.caster_id = caster;
    v.entity_id = kHolder;
    v.slot = key;
    v.is_toggle = end_offset == INT64_MAX;
    return v;
}

TEST(TargetAbnormals, OneItemPerSkillWithItsStacks) {
    const std::vector<store::ActiveEffectView> instances = {
        instance(1, 300, 3'000, kHolder, 4u, 9),   // stacks changed last
        instance(2, 300, 8'000, kHolder, 1u, 2),   // longest time left
        instance(3, kInstanceCountedSkill, 5'000, kHolder, 7u, 1),
        instance(4, kInstanceCountedSkill, 6'000, kHolder, 7u, 1),
        instance(5, kInstanceCountedSkill, 2'000, kHolder, 7u, 1),
        instance(6, 400, INT64_MAX),               // open-ended: never listed
        instance(7, 32, 4'000, 77),                // "P" from another entity: a buff
        instance(8, 13, 4'000, 0, std::nullopt, 0, 100u),  // abnormal 100 is "D": the id decides
        instance(9, 600, 4'000, 0),                // no caster: a buff
        instance(10, 700, 4'000, 77),              // untyped from another entity: a debuff
    };
    // A known type decides the kind, as for 32 and 13. Without one the caster does: the holder or
    // no caster makes a buff, another entity a debuff, which separates 600 from 700.
    const auto buffs = collect_target_abnormals(instances, kHolder, kNow, AbnormalKind::Buff);
    // Skill 300 takes its time from instance 2 and its 4 stacks from instance 1; the counted skill
    // shows 3 for its three instances, not 7. 32 and 600 tie at 4'000 ms, so the lower code leads.
    const std::vector<AssistItem> expected_buffs = {
        {32, AssistItemKind::TargetBuff, kNow - 1'000, 5'000, 4'000, 0, 0, std::nullopt, 77},
        {600, AssistItemKind::TargetBuff, kNow - 1'000, 5'000, 4'000, 0, 0, std::nullopt, 0},
        {kInstanceCountedSkill, AssistItemKind::TargetBuff, kNow - 1'000, 7'000, 6'000, 0, 0, 3u, kHolder},
        {300, AssistItemKind::TargetBuff, kNow - 1'000, 9'000, 8'000, 0, 0, 4u, kHolder},
    };
    EXPECT_EQ(buffs, expected_buffs);
    const auto debuffs = collect_target_abnormals(instances, kHolder, kNow, AbnormalKind::Debuff);
    const std::vector<AssistItem> expected_debuffs = {
        {13, AssistItemKind::Target, kNow - 1'000, 5'000, 4'000, 0, 0, std::nullopt, 0},
        {700, AssistItemKind::Target, kNow - 1'000, 5'000, 4'000, 0, 0, std::nullopt, 77},
    };
    EXPECT_EQ(debuffs, expected_debuffs);
    // Another entity's instances are not this one's.
    EXPECT_TRUE(collect_target_abnormals(instances, kHolder + 1, kNow, AbnormalKind::Buff).empty());
}

}  // namespace
}  // namespace assist
