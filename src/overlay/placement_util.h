#pragma once
// Keeping a window of this program inside an area (a monitor, the game
// window) when it is placed.

#include <algorithm>
#include <cstdint>

namespace overlay {

// The position on one axis nearest `wanted` at which a window `extent` long
// lies inside the area [start, start + area); a window longer than the area
// starts at its start.
inline int32_t clamp_axis(int32_t wanted, int32_t start, uint32_t area, uint32_t extent) {
    const int64_t room = std::max<int64_t>(int64_t{area} - int64_t{extent}, 0);
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, start, int64_t{start} + room));
}

}  // namespace overlay
