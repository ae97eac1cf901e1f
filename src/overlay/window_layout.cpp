/*
 * Computes where windows of this program can go on a monitor without covering one another; it
 * returns rectangles and points and moves nothing itself. Window states read from the host become
 * obstacle rectangles and a usable area, and the two searches then try a small grid of candidate
 * positions built from the edges of those obstacles. One search accepts only places clear of every
 * obstacle, the other may cover titles but picks the place that hides the fewest. The first-run
 * helpers chain on from this: the dock's rectangle is worked out first, because the meter's
 * position is derived from it. No state is kept between calls.
 */
#include "overlay/window_layout.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "overlay/placement_util.h"

namespace overlay {
namespace {

// The edge is exclusive, one past the last pixel. The sum is made in 64 bits because adding an
// unsigned width to a negative x in 32 bits would wrap: -100 + 50 has to give -50.
int64_t right_of(const platform::WindowRect& rect) { return int64_t{rect.x} + rect.width; }
int64_t bottom_of(const platform::WindowRect& rect) { return int64_t{rect.y} + rect.height; }

platform::WindowRect widened(const platform::WindowRect& rect, int32_t gap) {
    return {rect.x - gap, rect.y - gap, rect.width + 2 * static_cast<uint32_t>(gap),
            rect.height + 2 * static_cast<uint32_t>(gap)};
}

// Saturates at the 32-bit limits, so a far-off coordinate stays on its own side instead of
// wrapping to the other.
int32_t narrow(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The positions on one axis worth trying: the wanted one, the area's start
// and end, and each side of every taken window.
std::vector<int32_t> axis_candidates(int32_t wanted, int32_t start, uint32_t length, uint32_t extent,
                                     const std::vector<platform::WindowRect>& taken, bool horizontal, int32_t gap) {
    // The third entry is the last position at which the extent still fits; the callers have
    // already ruled out an extent longer than the area, so it never falls before start.
    std::vector<int32_t> out{wanted, start, narrow(int64_t{start} + length - extent)};
    for (const auto& rect : taken) {
        const int64_t low = horizontal ? rect.x : rect.y;
        const int64_t high = horizontal ? right_of(rect) : bottom_of(rect);
        // With a window from 100 to 150, an extent of 40 and a gap of 8, the candidates are 158
        // (just after it) and 52 (ending at 92, just before it).
        out.push_back(narrow(high + gap));
        out.push_back(narrow(low - int64_t{extent} - gap));
    }
    // Clamping can make several candidates equal, hence the sort and unique below, which keep the
    // grid of x and y pairs small.
    for (auto& value : out) value = clamp_axis(value, start, length, extent);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// Strict comparisons let rectangles that only touch pass as apart: 0 to 100 and 100 to 200 do not
// overlap. An empty rectangle strictly inside another does count as overlapping, so the searches
// skip empty ones beforehand.
bool rects_overlap(const platform::WindowRect& a, const platform::WindowRect& b) {
    return int64_t{a.x} < right_of(b) && int64_t{b.x} < right_of(a) && int64_t{a.y} < bottom_of(b) &&
           int64_t{b.y} < bottom_of(a);
}

// Nearest candidate that keeps the gap to every taken window, or none when the size exceeds the
// area or each candidate is blocked. Vertical distance is multiplied by down_weight: at 4, moving
// 100 down costs as much as moving 200 sideways.
std::optional<platform::PhysicalPoint> free_spot(const platform::WindowRect& area,
                                                 const std::vector<platform::WindowRect>& taken,
                                                 platform::PhysicalSize size, platform::PhysicalPoint wanted,
                                                 int32_t gap, int64_t down_weight) {
    if (size.width > area.width || size.height > area.height) return std::nullopt;
    std::vector<platform::WindowRect> kept;
    kept.reserve(taken.size());
    for (const auto& rect : taken) {
        // Widening the obstacle by the gap turns the distance rule into a plain overlap test; a
        // candidate exactly one gap away touches the widened edge and passes.
        if (rect.width > 0 && rect.height > 0) kept.push_back(widened(rect, gap));
    }
    const auto xs = axis_candidates(wanted.x, area.x, area.width, size.width, taken, true, gap);
    const auto ys = axis_candidates(wanted.y, area.y, area.height, size.height, taken, false, gap);
    std::optional<platform::PhysicalPoint> best;
    int64_t best_distance = std::numeric_limits<int64_t>::max();
    for (int32_t y : ys) {
        for (int32_t x : xs) {
            const int64_t dx = int64_t{x} - wanted.x;
            const int64_t dy = int64_t{y} - wanted.y;
            // Sideways first by default: below the meter is where the assist
            // panels stack.
            const int64_t distance = dx * dx + down_weight * dy * dy;
            // Checked before the overlap test to save work. On a tie the earlier candidate stays,
            // which is the upper one, then the left one, as both lists ascend.
            if (distance >= best_distance) continue;
            const platform::WindowRect placed{x, y, size.width, size.height};
            if (std::any_of(kept.begin(), kept.end(), [&](const auto& rect) { return rects_overlap(placed, rect); }))
                continue;
            best = platform::PhysicalPoint{x, y};
            best_distance = distance;
        }
    }
    return best;
}

// Never covers a non-empty fixed rectangle, but may cover titles when nothing better exists. None
// means that the size does not fit the area or that every candidate covers something fixed.
std::optional<platform::PhysicalPoint> least_hiding_spot(const platform::WindowRect& area,
                                                         const std::vector<platform::WindowRect>& fixed,
                                                         const std::vector<platform::WindowRect>& titles,
                                                         platform::PhysicalSize size, platform::PhysicalPoint wanted,
                                                         int32_t gap, int64_t down_weight) {
    if (size.width > area.width || size.height > area.height) return std::nullopt;
    std::vector<platform::WindowRect> all;
    for (const auto* list : {&fixed, &titles}) {
        for (const auto& rect : *list) {
            if (rect.width > 0 && rect.height > 0) all.push_back(rect);
        }
    }
    // The sides of every rectangle, touching and a gap away: the fewest
    // hidden is found among the touching ones, the gap among the others.
    const auto axis = [&](bool horizontal) {
        const int32_t want = horizontal ? wanted.x : wanted.y;
        const int32_t start = horizontal ? area.x : area.y;
        const uint32_t length = horizontal ? area.width : area.height;
        const uint32_t extent = horizontal ? size.width : size.height;
        auto out = axis_candidates(want, start, length, extent, all, horizontal, 0);
        const auto apart = axis_candidates(want, start, length, extent, all, horizontal, gap);
        out.insert(out.end(), apart.begin(), apart.end());
        // Two sorted lists joined are not sorted as a whole, and unique drops only neighbouring
        // duplicates.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const auto xs = axis(true);
    const auto ys = axis(false);
    std::optional<platform::PhysicalPoint> best;
    // Compared left to right: fewest titles hidden, then not crowded, then nearest. So {0, true,
    // 900} beats {1, false, 0}, and {0, false, 2500} beats {0, true, 900}.
    std::tuple<size_t, bool, int64_t> best_score{std::numeric_limits<size_t>::max(), true,
                                                 std::numeric_limits<int64_t>::max()};
    for (int32_t y : ys) {
        for (int32_t x : xs) {
            const platform::WindowRect placed{x, y, size.width, size.height};
            const platform::WindowRect near = widened(placed, gap);
            bool covers_fixed = false;
            bool crowded = false;
            for (const auto& rect : fixed) {
                if (rect.width == 0 || rect.height == 0) continue;
                covers_fixed = covers_fixed || rects_overlap(placed, rect);
                crowded = crowded || rects_overlap(near, rect);
            }
            if (covers_fixed) continue;
            size_t hidden = 0;
            for (const auto& title : titles) {
                if (title.width == 0 || title.height == 0) continue;
                if (rects_overlap(placed, title)) {
                    ++hidden;
                } else if (rects_overlap(near, title)) {
                    // A covered title already weighs in the count, so only one that is merely
                    // closer than the gap marks the place as crowded.
                    crowded = true;
                }
            }
            const int64_t dx = int64_t{x} - wanted.x;
            const int64_t dy = int64_t{y} - wanted.y;
            const std::tuple<size_t, bool, int64_t> score{hidden, crowded, dx * dx + down_weight * dy * dy};
            if (score < best_score) {
                best = platform::PhysicalPoint{x, y};
                best_score = score;
            }
        }
    }
    return best;
}

namespace {

// A window just mapped may not have its frame measured yet: its inner size
// is then the better answer.
platform::WindowRect rect_of(const platform::WindowState& state) {
    return {state.outer_position.x, state.outer_position.y, std::max(state.outer_size.width, state.inner_size.width),
            std::max(state.outer_size.height, state.inner_size.height)};
}

}  // namespace

// Hidden and minimised windows are answered too; none only when the host has no state for the
// label.
std::optional<platform::WindowRect> window_rect(platform::WindowHost& host, std::string_view label) {
    auto state = host.window_state(label);
    if (!state) return std::nullopt;
    return rect_of(*state);
}

std::vector<platform::WindowRect> taken_by_own_windows(platform::WindowHost& host, std::string_view except) {
    std::vector<platform::WindowRect> taken;
    for (const auto& label : host.window_labels()) {
        if (label == except) continue;
        auto state = host.window_state(label);
        if (!state) continue;
        // These two keep their place reserved even while hidden or minimised; other windows count
        // only while they can be seen.
        const bool always = label == "main" || label == "tool_dock";
        if (!always && !(state->visible && !state->minimised)) continue;
        taken.push_back(rect_of(*state));
    }
    return taken;
}

// The work area a window reports is used only if its monitor matches the given one in all four
// numbers; an empty work area is treated as unknown.
std::optional<platform::WindowRect> work_area_seen(const platform::WindowState& state,
                                                   const platform::WindowRect& monitor) {
    if (!state.monitor || !state.work_area) return std::nullopt;
    const auto& seen = *state.monitor;
    if (seen.x != monitor.x || seen.y != monitor.y || seen.width != monitor.width || seen.height != monitor.height)
        return std::nullopt;
    const auto& work = *state.work_area;
    if (work.width == 0 || work.height == 0) return std::nullopt;
    return platform::WindowRect{work.x, work.y, work.width, work.height};
}

platform::WindowRect work_area_of(platform::WindowHost& host, const platform::WindowRect& monitor) {
    for (const auto& label : host.window_labels()) {
        auto state = host.window_state(label);
        if (!state) continue;
        if (auto work = work_area_seen(*state, monitor)) return *work;
    }
    // No window reported a usable work area for this monitor, so its full rectangle stands in.
    return monitor;
}

// Offsets of 12 right and 80 down from the game's corner, or the area's without a game, then
// clamped to the area: a game at 1000, 200 asks for 1012, 280.
platform::WindowRect first_dock_rect(const platform::WindowRect& area, const std::optional<platform::WindowRect>& game,
                                     platform::PhysicalSize dock) {
    const platform::WindowRect& base = game ? *game : area;
    return {clamp_axis(narrow(int64_t{base.x} + 12), area.x, area.width, dock.width),
            clamp_axis(narrow(int64_t{base.y} + 80), area.y, area.height, dock.height), dock.width, dock.height};
}

platform::PhysicalPoint first_meter_position(const platform::WindowRect& area, platform::PhysicalSize meter,
                                             const platform::WindowRect& dock,
                                             const std::vector<platform::WindowRect>& taken) {
    const platform::PhysicalPoint wanted{narrow(right_of(dock) + 12), dock.y};
    auto all = taken;
    // The dock may not be in the caller's list yet; having it twice changes nothing in the search.
    all.push_back(dock);
    if (auto spot = free_spot(area, all, meter, wanted)) return *spot;
    // With no free place the meter goes beside the dock as far as the area allows, even if it then
    // overlaps something.
    return {clamp_axis(wanted.x, area.x, area.width, meter.width), clamp_axis(wanted.y, area.y, area.height, meter.height)};
}

}  // namespace overlay
