/*
 * Checks the scoped override of a thread's current time and the conversion of wall times to the
 * counter clock. An override lasts as long as its block, so the assertions after each closing
 * brace see what its destructor put back. The conversion has no fixed expected value and is
 * compared with the live clocks within a tolerance.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace common {
namespace {

TEST(NowOverride, IsPerThreadAndRestoredAfterNestedScopes) {
    EXPECT_FALSE(NowOverride::current());
    {
        NowOverride outer(1'000);
        EXPECT_EQ(current_time_ms(), 1'000);
        {
            NowOverride inner(2'000);
            EXPECT_EQ(current_time_ms(), 2'000);
            int64_t other_thread_now = 0;
            // The join comes before the read below, so a plain int64_t is enough. The new thread
            // has no override and gets the real time, not 2,000.
            std::thread([&] { other_thread_now = current_time_ms(); }).join();
            EXPECT_GT(other_thread_now, 1'600'000'000'000);
            {
                NowOverride absent(std::nullopt);  // leaves the thread's time as it is
                EXPECT_EQ(current_time_ms(), 2'000);
            }
        }
        EXPECT_EQ(current_time_ms(), 1'000);
    }
    EXPECT_FALSE(NowOverride::current());
    EXPECT_GT(current_time_ms(), 1'600'000'000'000);
}

TEST(NowOverride, RestoredOnEarlyReturnAndException) {
    auto decode = [](bool throw_it) -> int64_t {
        NowOverride scope(42);
        if (throw_it) throw std::runtime_error("boom");
        return current_time_ms();
    };
    EXPECT_EQ(decode(false), 42);
    EXPECT_FALSE(NowOverride::current());
    EXPECT_THROW(decode(true), std::runtime_error);
    EXPECT_FALSE(NowOverride::current());
}

TEST(CounterClock, ConvertsWallTimesRelativeToNow) {
    // The two clocks are read one after the other, so allow a few ms of drift.
    int64_t now = unix_time_ms();
    auto at_now = counter_ms_from_unix_ms(now);
    auto counter = counter_now_ms();
    ASSERT_TRUE(at_now && counter);
    EXPECT_NEAR(static_cast<double>(*at_now), static_cast<double>(*counter), 5.0);
    EXPECT_GE(*at_now, kCounterClockOffsetMs);

    auto past = counter_ms_from_unix_ms(now - 1'000);
    ASSERT_TRUE(past);
    // Any fixed offset cancels out in the difference, leaving the 1,000 ms between the two wall
    // times.
    EXPECT_NEAR(static_cast<double>(*at_now - *past), 1'000.0, 5.0);

    EXPECT_FALSE(counter_ms_from_unix_ms(unix_time_ms() + 1'000));
    EXPECT_FALSE(counter_ms_from_unix_ms(INT64_MIN));  // the age overflows
}

}  // namespace
}  // namespace common
