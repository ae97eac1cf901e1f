/*
 * Feeds hand-built skill and cooldown frames to the decoder and checks what reaches the combat
 * assist state; a few tests call the tail, code and aim readers directly. The assist state is not
 * part of the fixture and outlives a test, so SkillFrames clears it before and after each one and
 * gives the processor an empty name table. After feed, tests look at a copy of the state. Aim
 * events land in the store's event ring instead.
 */
#include "protocol/decoders/skill_cooldowns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "assist/combat_assist.h"
#include "assist_support.h"
#include "common/clock.h"
#include "game_frames.h"
#include "i18n/lookup.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kPlayer = 40;
constexpr uint32_t kCooldownMob = 41;
// This code resolves without a name, so tests can use it while the name table is empty.
constexpr uint32_t kPlayerSkill = 11'010'000;

void reset_assist() {
    auto& a = assist::combat_assist_state();
    std::unique_lock lock(a.mutex);
    a.value = {};
}

// Skill use, layout 1: actor, 00, the raw code, two bytes, the target, then a tail.
Bytes skill_use(uint32_t actor, uint32_t raw, uint32_t target, Bytes tail) {
    return framed(join({{0x02, 0x38}, varint(actor), {0x00}, le32(raw), {0x00, 0x01}, varint(target), tail}));
}

class SkillFrames : public ::testing::Test {
protected:
    DecodeFixture f;
    void SetUp() override {
        reset_assist();
        f.processor->skill_name_table = std::make_shared<i18n::SkillNameTable>();
    }
    void TearDown() override { reset_assist(); }
    void name_skill(int32_t code) { f.processor->skill_name_table->names[code] = "skill"; }
    void feed(const Bytes& frame) { handle_skill_frame(*f.processor, view(frame)); }
};

// The cooldown is a varint at the end of the frame, before an optional final zero, and the byte
// ahead of it may give charges. DC 0B is 92 + 11 * 128 = 1,500; a 02 ahead of it means two
// charges, a 05 none. 7F is only 127. C1 CF 24 would be 600,001, so the shorter CF 24 is taken: 79
// + 36 * 128 = 4,687.
TEST(CooldownTail, FindsTheCooldownAndCharges) {
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<CooldownTail> tail;
    };
    const Case cases[] = {
        {"charges 2", {0x10, 0x11, 0x02, 0xDC, 0x0B}, CooldownTail{1500, 2}},
        {"a final zero", {0x10, 0x11, 0x02, 0xDC, 0x0B, 0x00}, CooldownTail{1500, 2}},
        {"no charges", {0x10, 0x11, 0x05, 0xDC, 0x0B}, CooldownTail{1500, std::nullopt}},
        {"too short a cooldown", {0x10, 0x11, 0x02, 0x7F}, std::nullopt},
        {"600,001 refused, its two-byte tail taken", {0x10, 0x11, 0x02, 0xC1, 0xCF, 0x24}, CooldownTail{4687, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_cooldown_tail(view(c.frame), 1), c.tail) << c.name;
    // The byte before the varint must lie after the skill field to count.
    const Bytes frame{0x02, 0xDC, 0x0B};
    EXPECT_EQ(find_cooldown_tail(view(frame), 1), (CooldownTail{1500, std::nullopt}));
}

TEST_F(SkillFrames, ResolvesRawSkillNumbers) {
    // This must run before 71 is named: 7 resolves to 71 only once the table holds that code.
    EXPECT_FALSE(resolve_skill_code(*f.processor, 7));
    name_skill(71);
    EXPECT_EQ(resolve_skill_code(*f.processor, 7), 71u);
    name_skill(1234);
    EXPECT_EQ(resolve_skill_code(*f.processor, 123'456), 1234u);  // by a hundredth
    EXPECT_EQ(resolve_skill_code(*f.processor, 12'345'678), 12'345'678u);  // the player range
    EXPECT_FALSE(resolve_skill_code(*f.processor, 100'000'000));
}

TEST_F(SkillFrames, ServerCooldownList) {
    {
        std::unique_lock lock(f.store->mutex);
        f.store->data.local_player_id = 77;
        f.store->data.self_aliases[12] = 77;
    }
    // One of the three entries survives: 600,000 ms is still accepted, 600,001 is not, and a
    // cooldown of 0 creates no entry for 503, which had none running.
    Bytes body = join({{0x47, 0x38}, varint(3), le32(501), varint(600'000), le32(502), varint(600'001), le32(503),
                       varint(0)});
    feed(framed(body));
    // No listed actor has used a skill of group 501: one entry keyed by the
    // group, under the local player alone.
    auto state = assist_copy();
    // The size is checked first because operator[] below would add an entry for a missing actor.
    ASSERT_EQ(state.cooldowns.size(), 1u);
    EXPECT_EQ(state.cooldowns[77].size(), 1u);
    EXPECT_EQ(state.cooldowns[77][501].duration_ms, 600'000);
    EXPECT_EQ(state.seen_skills[77], std::vector<uint32_t>{501});

    // Once an alias has used a skill of that group, the next report reaches
    // both entries.
    assist::start_skill_cooldown(assist::combat_assist_state(), 12, 501, 10'000, false, 0,
                                 common::current_time_ms());
    feed(framed(join({{0x47, 0x38}, varint(1), le32(501), varint(0)})));
    state = assist_copy();
    // The clock is read after the report was handled, so cooldowns ended by its 0 cannot lie ahead
    // of it, although actor 12 had just been given 10,000 ms.
    const int64_t now = common::current_time_ms();
    EXPECT_LE(state.cooldowns[77][501].end_ms(), now);
    EXPECT_LE(state.cooldowns[12][501].end_ms(), now);
}

TEST_F(SkillFrames, ServerListWithoutLocalPlayerAndCappedCount) {
    // All 300 announced entries are really in the frame, so the 256 kept come from the cap and not
    // from missing bytes.
    Bytes body = join({{0x47, 0x38}, varint(300)});
    for (uint32_t i = 1; i <= 300; ++i) body = join({body, le32(i), varint(1000)});
    feed(framed(body));
    auto state = assist_copy();
    ASSERT_EQ(state.cooldowns.size(), 1u);  // only actor 0
    EXPECT_EQ(state.cooldowns[0].size(), 256u);
}

TEST_F(SkillFrames, SkillUseStartsCooldownAndRemembersTarget) {
    feed(skill_use(kPlayer, kPlayerSkill, 90, {0x02, 0xDC, 0x0B}));
    auto state = assist_copy();
    EXPECT_EQ(state.cooldowns[kPlayer][kPlayerSkill].duration_ms, 1500);
    EXPECT_EQ(state.seen_skills[kPlayer], std::vector<uint32_t>{kPlayerSkill});
    EXPECT_TRUE(state.last_skill_target.present);
    EXPECT_EQ(state.last_skill_target.target, 90u);

    // Without this reset the target 90 would still be stored, and the check that target 0 and the
    // actor itself are ignored would fail.
    reset_assist();
    feed(skill_use(kPlayer, kPlayerSkill, 0, {0x02, 0xDC, 0x0B}));
    feed(skill_use(kPlayer, kPlayerSkill, kPlayer, {0x02, 0xDC, 0x0B}));
    EXPECT_FALSE(assist_copy().last_skill_target.present);
}

TEST_F(SkillFrames, CooldownsKeepTheWallClockWhileALogIsReplayed) {
    const common::NowOverride replayed(int64_t{1'000});
    // The check below relies on unix_time_ms not following the override: a cooldown stamped with
    // the replayed 1,000 would then be earlier than this.
    const int64_t before = common::unix_time_ms();
    feed(skill_use(kPlayer, kPlayerSkill, 90, {0x02, 0xDC, 0x0B}));
    auto state = assist_copy();
    EXPECT_GE(state.cooldowns[kPlayer][kPlayerSkill].started_ms, before);
    EXPECT_EQ(state.last_skill_target.at_ms, 1'000);  // the packet's time
}

TEST_F(SkillFrames, NpcCodesResolveOnlyForNpcs) {
    // Only this actor is entered as a mob. Both send the same unnamed code, so the kind of actor
    // alone decides whether it resolves.
    store::append_mob(*f.store, kCooldownMob, 2'000'001, true);
    feed(skill_use(kCooldownMob, 1'500'000, 0, {0x05, 0xDC, 0x0B}));
    feed(skill_use(kPlayer, 1'500'000, 0, {0x05, 0xDC, 0x0B}));
    auto state = assist_copy();
    EXPECT_EQ(state.seen_skills[kCooldownMob], std::vector<uint32_t>{1'500'000});
    EXPECT_FALSE(state.seen_skills.contains(kPlayer));
}

TEST_F(SkillFrames, SkillUseEndsTheBossCastOfThatSkill) {
    auto& a = assist::combat_assist_state();
    store::append_mob(*f.store, kCooldownMob, 2'000'001, true);
    assist::record_boss_cast(a, kCooldownMob, 1'500'000, 0, 3000, 1000);
    // The tail is empty in both uses, so the matching skill code ends the cast without any
    // cooldown in the frame.
    feed(skill_use(kCooldownMob, 1'500'001, 0, {}));
    EXPECT_TRUE(assist_copy().boss_casts.contains(kCooldownMob));  // another skill
    feed(skill_use(kCooldownMob, 1'500'000, 0, {}));
    EXPECT_FALSE(assist_copy().boss_casts.contains(kCooldownMob));
}

TEST_F(SkillFrames, AimEventsNeedAPlausiblePoint) {
    // These frames carry 00 02 where skill_use writes 00 01, and four floats follow the target:
    // the facing, then the three coordinates. Only x differs between the two frames, so x alone
    // gets the second one refused.
    auto aim_frame = [](float x) {
        return framed(join({{0x02, 0x38}, varint(kPlayer), {0x00}, le32(kPlayerSkill), {0x00, 0x02}, varint(90),
                            f32(1.5f), f32(x), f32(2.f), f32(3.f), {0x02, 0xDC, 0x0B}}));
    };
    const Bytes good = aim_frame(100.f);
    record_skill_aim(*f.processor, view(good), 3);
    const Bytes far = aim_frame(1'000'001.f);
    record_skill_aim(*f.processor, view(far), 3);
    std::shared_lock lock(f.store->mutex);
    const auto& events = f.store->data.replay_recorder.event_ring;
    ASSERT_EQ(events.size(), 1u);
    const auto aim = std::get<replay::AimEvent>(events[0]);
    EXPECT_EQ(aim.actor, static_cast<int32_t>(kPlayer));
    EXPECT_EQ(aim.target, 90);
    EXPECT_EQ(aim.skill, kPlayerSkill);
    EXPECT_FLOAT_EQ(aim.xyz[0], 100.f);
    EXPECT_FLOAT_EQ(aim.facing, 1.5f);
}

}  // namespace
}  // namespace protocol
