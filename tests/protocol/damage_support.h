#pragma once
// The attacker and the target of the damage tests' frames.

#include <cstdint>

namespace protocol::testing {

inline constexpr uint32_t kActor = 1200;
inline constexpr uint32_t kTarget = 5000;

}  // namespace protocol::testing
