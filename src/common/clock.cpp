/*
 * Reads the real-time and monotonic clocks as whole milliseconds and moves wall-clock times onto
 * the monotonic one by their age. A failed reading or a negative second count becomes an absent
 * value, except in unix_time_ms, which turns it into 0. The per-thread override changes
 * current_time_ms alone; the conversions still use the real clock.
 */
#include "common/clock.h"

#include <ctime>
#include <limits>

namespace common {
namespace {

thread_local std::optional<int64_t> t_now_override;

bool checked_mul(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_sub(int64_t a, int64_t b, int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }

std::optional<int64_t> read_ms(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
    int64_t ms = 0;
    if (!checked_mul(static_cast<int64_t>(ts.tv_sec), 1000, ms)) return std::nullopt;
    return ms + ts.tv_nsec / 1'000'000;
}

}  // namespace

int64_t unix_time_ms() { return read_ms(CLOCK_REALTIME).value_or(0); }

int64_t current_time_ms() { return t_now_override ? *t_now_override : unix_time_ms(); }

std::optional<int64_t> counter_now_ms() {
    auto ms = read_ms(CLOCK_MONOTONIC);
    int64_t out = 0;
    if (!ms || !checked_add(*ms, kCounterClockOffsetMs, out)) return std::nullopt;
    return out;
}

std::optional<ClockReadings> read_clocks() {
    auto counter = counter_now_ms();
    auto wall = read_ms(CLOCK_REALTIME);
    if (!counter || !wall) return std::nullopt;
    return ClockReadings{*counter, *wall};
}

// The age is measured on the wall clock and taken off the counter: with wall 9000 and counter
// 50000, a time of 8000 is 1000 old and gives 49000.
std::optional<int64_t> counter_ms_from_unix_ms(int64_t t, const ClockReadings& now) {
    if (t > now.wall_ms) return std::nullopt;
    int64_t age = 0;
    int64_t out = 0;
    if (!checked_sub(now.wall_ms, t, age) || !checked_sub(now.counter_ms, age, out)) return std::nullopt;
    return out;
}

std::optional<int64_t> counter_ms_from_unix_ms(int64_t t) {
    const auto now = read_clocks();
    return now ? counter_ms_from_unix_ms(t, *now) : std::nullopt;
}

// The old value is saved before the body changes it, so nested scopes must end in reverse order on
// their own thread.
NowOverride::NowOverride(std::optional<int64_t> now_ms) : previous_(t_now_override) {
    if (now_ms) t_now_override = now_ms;
}

NowOverride::~NowOverride() { t_now_override = previous_; }

std::optional<int64_t> NowOverride::current() { return t_now_override; }

}  // namespace common
