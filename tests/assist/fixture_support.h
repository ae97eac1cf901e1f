#pragma once
// Ids and clock readings several of the assist tests share.

#include <cstdint>

namespace assist {

inline constexpr int64_t kNow = 1'000'000;
// A wall-clock reading in milliseconds.
inline constexpr int64_t kWallNow = 1'700'000'000'000;

inline constexpr uint32_t kLocal = 10;
inline constexpr uint32_t kTarget = 50;
// The entity that carries the buffs and debuffs.
inline constexpr uint32_t kHolder = 500;

}  // namespace assist
