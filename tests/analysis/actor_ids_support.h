#pragma once
// The ids the tests give the local player, its summon, another player and a
// world boss's mob code.

#include "store/ids.h"

namespace analysis {

inline constexpr store::EntityId kLocal = 10;
inline constexpr store::EntityId kSummon = 11;  // the local player's summon
inline constexpr store::EntityId kOther = 20;   // another player
inline constexpr store::MobCode kWorldBossCode = 2999001;

// The local player of the PvP tests.
inline constexpr store::EntityId kPvpLocal = 1000;

}  // namespace analysis
