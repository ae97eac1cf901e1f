#pragma once
// Where a window of this program goes when nothing is stored for it: beside
// the meter, the dock and the other windows already on the screen, never
// over them, inside the monitor's work area.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/window_host.h"

namespace overlay {

// The room kept between two windows placed side by side.
inline constexpr int32_t kLayoutGap = 8;

// Whether the two rectangles share any pixel (touching edges do not).
bool rects_overlap(const platform::WindowRect& a, const platform::WindowRect& b);

// The top-left corner nearest `wanted` (by default a step down counting
// twice a step sideways; `down_weight` 1 for the plain least distance) at
// which a window of `size` lies inside `area` and at least `gap` away from
// every rectangle of `taken`; none when there is no such place.
std::optional<platform::PhysicalPoint> free_spot(const platform::WindowRect& area,
                                                 const std::vector<platform::WindowRect>& taken,
                                                 platform::PhysicalSize size, platform::PhysicalPoint wanted,
                                                 int32_t gap = kLayoutGap, int64_t down_weight = 4);

// Where no place is free: the top-left corner at which a window of `size`
// lies inside `area` over none of `fixed` and hides the fewest of `titles`;
// among those one that keeps `gap` from all it does not hide, then the
// nearest `wanted` (weighed as free_spot does). None when every place inside
// the area covers one of `fixed`.
std::optional<platform::PhysicalPoint> least_hiding_spot(const platform::WindowRect& area,
                                                         const std::vector<platform::WindowRect>& fixed,
                                                         const std::vector<platform::WindowRect>& titles,
                                                         platform::PhysicalSize size, platform::PhysicalPoint wanted,
                                                         int32_t gap = kLayoutGap, int64_t down_weight = 4);

// The outer rectangle of an open window of the host.
std::optional<platform::WindowRect> window_rect(platform::WindowHost& host, std::string_view label);

// The rectangles of this program's shown windows, all but `except`; the
// meter and the dock count while they exist, shown or not yet.
std::vector<platform::WindowRect> taken_by_own_windows(platform::WindowHost& host, std::string_view except);

// The work area of `monitor` as the window of `state` last heard it; none
// when that window was on another monitor or heard nothing.
std::optional<platform::WindowRect> work_area_seen(const platform::WindowState& state,
                                                   const platform::WindowRect& monitor);

// The work area of `monitor` as one of this program's windows on it last
// heard it (the screen less the desktop's panels); the monitor itself when
// none knows.
platform::WindowRect work_area_of(platform::WindowHost& host, const platform::WindowRect& monitor);

// The dock's place on a first start: 12 px into the game window (else the
// area) and 80 px down, inside the area.
platform::WindowRect first_dock_rect(const platform::WindowRect& area, const std::optional<platform::WindowRect>& game,
                                     platform::PhysicalSize dock);

// The meter's place on a first start: right of the dock's first place,
// inside the area, clear of it and of the windows already shown.
platform::PhysicalPoint first_meter_position(const platform::WindowRect& area, platform::PhysicalSize meter,
                                             const platform::WindowRect& dock,
                                             const std::vector<platform::WindowRect>& taken);

}  // namespace overlay
