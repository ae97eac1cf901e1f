#pragma once
// Clamped arithmetic and id readings shared by the folder's sources.

#include <algorithm>
#include <cstdint>

#include "store/ids.h"

namespace analysis {

// a - b, clamped to the int64 range instead of wrapping.
inline int64_t sat_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

inline int64_t as_i64(uint64_t value) { return static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX)); }

// Ids are compared in their signed 32-bit reading; zero and negative ones name nobody.
inline bool positive(store::EntityId id) { return static_cast<int32_t>(id) > 0; }

}  // namespace analysis
