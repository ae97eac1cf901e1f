#pragma once
// Which targets a pass shows: the modes of the target-scope rules, and the
// boss of the current fight in "bossTargets" (stale bosses of an earlier
// zone passed over, the game-selected boss preferred, a killed boss kept on
// screen, its adds joined to it).

#include "analysis/dps_calculator.h"

namespace analysis {

inline constexpr int64_t kStaleBossIdleMs = 120'000;
inline constexpr int64_t kSelectedTargetGraceMs = 5'000;
inline constexpr int64_t kRecentBossMs = 30'000;
inline constexpr int64_t kSustainedBossMs = 15'000;

// The caller holds the calculator lock and no store lock.
// With `digest` (the scope as copied), the walks that need no rows read it.
TargetSelection select_boss_targets(DpsCalculator& calc, const ScopeTable& scope, const NameTable& names,
                                    const OwnerMap& summon_owners, ScopeDigest* digest = nullptr);

}  // namespace analysis
