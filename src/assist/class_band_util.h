#pragma once
// Player skill codes carry their class band in the millions.

#include <cstdint>

namespace assist {

inline constexpr uint32_t kBandCodeFloor = 10'000'000;
inline constexpr uint32_t kBandDivisor = 1'000'000;

}  // namespace assist
