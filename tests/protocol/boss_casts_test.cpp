/*
 * Checks how boss cast frames reach two places: the assist table, which keeps the running cast per
 * caster, and the replay recorder's event ring in the store. A frame passes through
 * handle_cast_frame, which filters on skill code and cast time, and a bad position keeps it out of
 * the replay only. The assist state is shared by the whole process while the store belongs to the
 * fixture, so tests must clear the assist tables themselves.
 */
#include "protocol/decoders/boss_casts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "assist/combat_assist.h"
#include "assist_support.h"
#include "game_frames.h"
#include "store_probe.h"

namespace protocol {
namespace {

using namespace protocol::testing;

constexpr uint32_t kCastingBoss = 50;

// The first float is the facing and the next three are the aim position. Passing NaN for x spoils
// the position alone, and with_cast = false ends the frame just before the cast time.
Bytes cast_frame(uint32_t skill, uint32_t cast_ms, float x = 1.f, bool with_cast = true) {
    Bytes body = join({{0x09, 0x38}, varint(kCastingBoss), {0x03}, le32(skill), {0x00, 0x00}, varint(7), f32(0.5f), f32(x),
                       f32(2.f), f32(3.f)});
    if (with_cast) body = join({body, varint(cast_ms)});
    return framed(body);
}

class CastFrames : public ::testing::Test {
protected:
    DecodeFixture f;
    // Cleared before and after each test, because the tables outlive the fixture and would carry a
    // cast into another test.
    void SetUp() override { assist::clear_assist_tracking_tables(assist::combat_assist_state()); }
    void TearDown() override { assist::clear_assist_tracking_tables(assist::combat_assist_state()); }
    size_t replay_events() {
        std::shared_lock lock(f.store->mutex);
        return f.store->data.replay_recorder.event_ring.size();
    }
};

TEST_F(CastFrames, OnlyPlausibleCastsAreKept) {
    struct Case {
        uint32_t skill;
        uint32_t cast_ms;
        bool kept;
    };
    // The bounds are inclusive: skills 1,000,000 to 9,999,999 and cast times 100 to 60,000 are
    // kept, and one step beyond either end is dropped.
    const Case cases[] = {{999'999, 3000, false},  {10'000'000, 3000, false}, {1'000'000, 99, false},
                          {1'000'000, 60'001, false}, {1'000'000, 60'000, true}, {9'999'999, 100, true}};
    for (const auto& c : cases) {
        // All cases use the same caster, so an entry kept from one case would hide a refusal in
        // the next.
        assist::clear_assist_tracking_tables(assist::combat_assist_state());
        handle_cast_frame(*f.processor, view(cast_frame(c.skill, c.cast_ms)));
        EXPECT_EQ(assist_copy().boss_casts.contains(kCastingBoss), c.kept) << c.skill << " " << c.cast_ms;
    }
    // The ring is not cleared between cases, so it holds the two kept casts. The last is the one
    // with 100 ms, which the checks below read.
    EXPECT_EQ(replay_events(), 2u);
    // Taken after replay_events() has returned, since that locks the same mutex.
    std::shared_lock lock(f.store->mutex);
    const auto cast = std::get<replay::CastEvent>(f.store->data.replay_recorder.event_ring.back());
    EXPECT_EQ(cast.actor, static_cast<int32_t>(kCastingBoss));
    EXPECT_EQ(cast.target, 7);
    EXPECT_EQ(cast.cast_ms, 100);
    EXPECT_FLOAT_EQ(cast.facing, 0.5f);
    EXPECT_FLOAT_EQ(cast.aim_xyz[0], 1.f);
}

TEST_F(CastFrames, BadPositionKeepsTheCastOutOfTheReplay) {
    handle_cast_frame(*f.processor, view(cast_frame(1'000'000, 3000, std::nanf(""))));
    EXPECT_TRUE(assist_copy().boss_casts.contains(kCastingBoss));
    EXPECT_EQ(replay_events(), 0u);

    assist::clear_assist_tracking_tables(assist::combat_assist_state());
    handle_cast_frame(*f.processor, view(cast_frame(1'000'000, 3000, 1.f, false)));  // ends after the position
    EXPECT_TRUE(assist_copy().boss_casts.empty());
}

TEST_F(CastFrames, SecondCastReplacesTheFirst) {
    handle_cast_frame(*f.processor, view(cast_frame(1'000'000, 3000)));
    handle_cast_frame(*f.processor, view(cast_frame(2'000'000, 4000)));
    // A copy that isn't const, because operator[] below needs one.
    auto casts = assist_copy().boss_casts;
    ASSERT_EQ(casts.size(), 1u);
    EXPECT_EQ(casts[kCastingBoss].skill, 2'000'000u);
    EXPECT_EQ(casts[kCastingBoss].cast_ms, 4000);
}

TEST(BossCastTable, ExpiryAndFinish) {
    auto& a = assist::combat_assist_state();
    assist::clear_assist_tracking_tables(a);
    constexpr int64_t kT = 1'000'000;
    // The arguments after the table are caster, skill, 0, duration and current time. Recording
    // caster 2 also sweeps old entries: caster 1's 3000 ms cast is still there 4500 after its
    // start and gone at 4501.
    assist::record_boss_cast(a, 1, 1'000'000, 0, 3000, kT);
    assist::record_boss_cast(a, 2, 1'000'000, 0, 3000, kT + 4500);
    EXPECT_TRUE(assist_copy().boss_casts.contains(1));
    assist::record_boss_cast(a, 2, 1'000'000, 0, 3000, kT + 4501);
    EXPECT_FALSE(assist_copy().boss_casts.contains(1));

    // Finishing needs the skill to match as well as the caster, so a late finish for another skill
    // leaves the running cast alone.
    assist::finish_boss_cast(a, 2, 1'000'001);
    EXPECT_TRUE(assist_copy().boss_casts.contains(2));
    assist::finish_boss_cast(a, 2, 1'000'000);
    EXPECT_FALSE(assist_copy().boss_casts.contains(2));
    assist::clear_assist_tracking_tables(a);
}

}  // namespace
}  // namespace protocol
