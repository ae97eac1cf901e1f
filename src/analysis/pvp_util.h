#pragma once
// Readings shared by the PvP roster and the PvP summary.

#include <cstdint>

namespace analysis {

// Active time adds the gaps between hits, each counted up to this.
inline constexpr int64_t kGapCapMs = 10'000;

}  // namespace analysis
