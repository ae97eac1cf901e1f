#pragma once
// The automatic target mode: from the map, the bosses, dummies and players
// the own side hit, decides which mode applies, which target it follows and
// when the current encounter started, then narrows the pass's scope to the
// combat since that start.

#include <optional>

#include "analysis/dps_calculator.h"

namespace analysis {

inline constexpr int64_t kLiveBossWindowMs = 120'000;
inline constexpr int64_t kPvpProximityMs = 5'000;
inline constexpr int64_t kEncounterGapMs = 30'000;

// The smallest hit time t > `after` and >= `entered` of the actors whose root
// owner is in `ids`, over the records of `targets`.
std::optional<int64_t> earliest_friendly_hit(const ScopeTable& scope, const IdSet& targets, const IdSet& ids,
                                             const OwnerMap& summon_owners, int64_t after, int64_t entered);

// Runs only in "autoTargets"; updates the calculator's automatic fields and
// replaces `pass.scope`.
void run_automatic_step(DpsCalculator& calc, PassState& pass);

}  // namespace analysis
