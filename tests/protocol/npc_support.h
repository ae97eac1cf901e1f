#pragma once
// Mob codes the NPC tests list in their tables.

#include <cstdint>

namespace protocol::testing {

inline constexpr uint32_t kGoblin = 2'100'000;  // listed, no boss
inline constexpr uint32_t kBoss = 2'500'000;    // listed boss

}  // namespace protocol::testing
