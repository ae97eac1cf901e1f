/*
 * Checks how a holder's active effects are folded into one row per skill, split into buffs and
 * debuffs. The tests build ActiveEffectView values with effect_view, pass them to
 * collect_member_abnormals along with the holder, the time and the kind, and read the returned
 * rows. Time left comes from the instance that ends last, while stacks and abnormal id come from
 * the one with the highest sequence.
 */
#include "assist/abnormal_rows.h"

#include <gtest/gtest.h>

#include "fixture_support.h"
#include "store/buffs.h"

namespace assist {
namespace {

constexpr int64_t kRowsNow = 10'000;

store::ActiveEffectView effect_view(uint32_t slot, uint32_t skill, int64_t end_ms, uint32_t caster = kHolder,
                               std::optional<uint32_t> stacks = std::nullopt, uint64_t sequence = 0,
                               std::optional<uint32_t> abnormal = std::nullopt, uint32_t holder = kHolder) {
    store::ActiveEffectView v;
    v.effect.abnormal_id = abnormal;
    v.effect.stacks = stacks;
    v.effect.start_ms = 1'000;
    v.effect.end_ms = end_ms;
    v.effect.sequence = sequence;
    v.effect.skill_code = skill;
    v.effect.caster_id = caster;
    v.entity_id = holder;
    v.slot = slot;
    // is_toggle is derived from the end time, so the two ways of marking an open-ended effect
    // cannot disagree in a test.
    v.is_toggle = end_ms == store::kToggleEndMs;
    return v;
}

TEST(AbnormalRows, OneRowPerSkillSoonestToEndFirst) {
    const std::vector<store::ActiveEffectView> effects = {
        effect_view(1, 300, 20'000, kHolder, 2u, 7),
        effect_view(2, 300, 50'000, kHolder, 5u, 3, 88u),  // longest time of skill 300; stacks from slot 1 (sequence 7)
        effect_view(3, 200, 30'000),
        effect_view(4, 100, 30'000),                     // equal time: lower skill first
        effect_view(5, 400, kRowsNow),                   // ended at now
        effect_view(6, 500, store::kToggleEndMs),        // open-ended
        effect_view(7, 600, 40'000, 0x9000'0000u),       // negative caster: still a buff
        effect_view(8, 700, 40'000, 900),                // another entity's: a debuff
        effect_view(9, 800, 40'000, kHolder, 1u, 0, std::nullopt, 501),  // another holder
    };
    const auto buffs = collect_member_abnormals(effects, kHolder, kRowsNow, AbnormalKind::Buff);
    std::vector<uint32_t> skills;
    for (const auto& row : buffs) skills.push_back(row.skill_code);
    EXPECT_EQ(skills, (std::vector<uint32_t>{100, 200, 600, 300}));
    const PvpAbnormalRow& merged = buffs.back();
    // Slot 2 ends at 50'000 and started at 1'000, so at 10'000 it has 40'000 ms left out of
    // 49'000.
    EXPECT_EQ(merged.remaining_ms, 40'000);
    EXPECT_EQ(merged.duration_ms, 49'000);
    EXPECT_EQ(merged.stack_count, std::optional<uint32_t>(2));
    EXPECT_EQ(merged.abnormal_id, std::nullopt);  // slot 1 changed last and has none

    const auto debuffs = collect_member_abnormals(effects, kHolder, kRowsNow, AbnormalKind::Debuff);
    ASSERT_EQ(debuffs.size(), 1u);
    EXPECT_EQ(debuffs[0].skill_code, 700u);
    EXPECT_TRUE(collect_member_abnormals({}, kHolder, kRowsNow, AbnormalKind::Buff).empty());
}

TEST(AbnormalRows, CountedSkillShowsItsInstanceCount) {
    const std::vector<store::ActiveEffectView> effects = {
        effect_view(1, kInstanceCountedSkill, 20'000, kHolder, 9u, 5),
        effect_view(2, kInstanceCountedSkill, 30'000),
        effect_view(3, kInstanceCountedSkill, 40'000),
    };
    const auto rows = collect_member_abnormals(effects, kHolder, kRowsNow, AbnormalKind::Buff);
    ASSERT_EQ(rows.size(), 1u);
    // Three instances give 3; the 9 stacks of slot 1, which has the highest sequence, are ignored
    // for this skill. The time still comes from slot 3: 40'000 - 10'000.
    EXPECT_EQ(rows[0].stack_count, std::optional<uint32_t>(3));
    EXPECT_EQ(rows[0].remaining_ms, 30'000);
}

}  // namespace
}  // namespace assist
