/*
 * Checks additions, subtractions, casts and steps that stop at the ends of the result type instead
 * of wrapping. The cases sit on both sides of each limit, so an off-by-one in a bound shows up.
 */
#include "common/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace common {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Saturating, SignedSumsStopAtTheEnds) {
    struct Case {
        int64_t a, b, sum, difference;
    };
    // 0 - kMin would be 2^63, one more than kMax, so the difference stops at kMax, while kMax -
    // kMax is exact.
    const Case cases[] = {
        {2, 3, 5, -1},
        {kMax, 1, kMax, kMax - 1},
        {kMax, -1, kMax - 1, kMax},
        {kMin, -1, kMin, kMin + 1},
        {kMin, 1, kMin + 1, kMin},
        {0, kMin, kMin, kMax},  // -kMin does not fit
        {-1, kMin, kMin, kMax},
        {kMax, kMax, kMax, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

// The result has the type of the first argument and the sum is clamped as a whole: 5 + -7 is -2,
// which becomes 0 for an unsigned type, and 2e9 + 3e9 stops at 2147483647.
TEST(Saturating, MixedTypesTakeTheWholeSumIntoTheFirst) {
    EXPECT_EQ(saturating_add(uint64_t{5}, -7), 0u);
    EXPECT_EQ(saturating_add(std::numeric_limits<uint64_t>::max() - 1, 5), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturating_add(int32_t{2'000'000'000}, int64_t{3'000'000'000}), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturating_add(int32_t{-5}, uint64_t{7}), 2);
    EXPECT_EQ(saturating_add(int64_t{-5}, std::numeric_limits<uint64_t>::max()), kMax);
    EXPECT_EQ(saturating_sub(uint32_t{3}, 5), 0u);
    EXPECT_EQ(saturating_sub(int32_t{-2'000'000'000}, int64_t{1'000'000'000}), std::numeric_limits<int32_t>::min());
}

TEST(Saturating, CastsAndStepsStayInRange) {
    EXPECT_EQ(saturating_cast<int64_t>(std::numeric_limits<uint64_t>::max()), kMax);
    EXPECT_EQ(saturating_cast<int32_t>(kMin), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturating_cast<uint32_t>(-1), 0u);
    EXPECT_EQ(saturating_cast<uint8_t>(200), 200);
    EXPECT_EQ(saturating_step(uint32_t{10}, -3), 7u);
    EXPECT_EQ(saturating_step(uint32_t{10}, -11), 0u);
    EXPECT_EQ(saturating_step(uint32_t{10}, kMin), 0u);
    EXPECT_EQ(saturating_step(uint32_t{10}, kMax), std::numeric_limits<uint32_t>::max());
    // 1 + (2^63 - 1) is 2^63, which an unsigned 64-bit value still holds, so nothing is clamped.
    EXPECT_EQ(saturating_step(uint64_t{1}, kMax), static_cast<uint64_t>(kMax) + 1);
}

}  // namespace
}  // namespace common
