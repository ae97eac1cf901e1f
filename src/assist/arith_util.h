#pragma once
// Clamped arithmetic shared by the folder's sources.

#include <cstdint>
#include <limits>

namespace assist {

// a - b, clamped to the int64 range instead of wrapping.
inline int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}

}  // namespace assist
