#pragma once
// Id readings and the clamped 64-bit reading of unsigned sums shared by the
// folder's sources.

#include <cstdint>

#include "common/saturating.h"
#include "store/ids.h"

namespace analysis {

inline int64_t as_i64(uint64_t value) { return common::saturating_cast<int64_t>(value); }

// Ids are compared in their signed 32-bit reading; zero and negative ones name nobody.
inline bool positive(store::EntityId id) { return static_cast<int32_t>(id) > 0; }

}  // namespace analysis
