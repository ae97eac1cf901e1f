#pragma once
// Instants and spans shared by the schedule tests.

#include <cstdint>

namespace world {

inline constexpr int64_t kHour = 3'600'000;
// A wall-clock "now" (2027-01-15 08:00 UTC) for tests that need no weekday.
inline constexpr int64_t kNow = 1'800'000'000'000;

}  // namespace world
