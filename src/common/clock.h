#pragma once
// Wall clock, per-thread decoding time and the performance-counter clock.

#include <cstdint>
#include <optional>

namespace common {

// Wall clock in milliseconds since 1970 (rounded down); 0 before 1970.
int64_t unix_time_ms();

// The calling thread's override when set (capture time of the packet being
// decoded), else the wall clock.
int64_t current_time_ms();

// Monotonic counter clock in milliseconds, offset so it never reads near 0.
std::optional<int64_t> counter_now_ms();

// A wall-clock time expressed on the counter clock; absent for a time in the
// future, an unreadable clock or an overflow.
std::optional<int64_t> counter_ms_from_unix_ms(int64_t t);

// The counter clock and the wall clock read together; absent when either
// cannot be read.
struct ClockReadings {
    int64_t counter_ms = 0;
    int64_t wall_ms = 0;
};
std::optional<ClockReadings> read_clocks();
// The same with the clocks read once for many times: `t` past the wall
// reading counts as the future.
std::optional<int64_t> counter_ms_from_unix_ms(int64_t t, const ClockReadings& now);

inline constexpr int64_t kCounterClockOffsetMs = 16'777'216'000;

// Sets the calling thread's "now" for the life of the scope (an absent time
// leaves it as it is) and puts back the previous value, set or unset, on exit.
class NowOverride {
public:
    explicit NowOverride(std::optional<int64_t> now_ms);
    ~NowOverride();
    NowOverride(const NowOverride&) = delete;
    NowOverride& operator=(const NowOverride&) = delete;

    static std::optional<int64_t> current();

private:
    std::optional<int64_t> previous_;
};

}  // namespace common
