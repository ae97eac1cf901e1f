#include "overlay/tool_windows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/assist_panels.h"
#include "overlay/overlay_window.h"
#include "overlay/placement_util.h"
#include "overlay/tool_kinds.h"
#include "overlay/window_layout.h"

namespace overlay {
namespace {

constexpr std::array<ToolKindInfo, 14> kKinds = {{
    {"pvp", "PvP", 420, 520, 280, 200, true, true, true},
    {"pets", "Map", 1000, 740, 280, 200, false, false, false},
    {"dock", "Overlay panel", 0, 0, 26, 26, true, false, true},
    {"party", "Dungeon group", 360, 300, 280, 260, false, true, true},
    {"cubes", "Hidden cubes", 310, 240, 280, 200, true, true, true},
    {"bosses", "World bosses", 760, 640, 280, 200, false, true, true},
    {"replay", "Combat replay", 1120, 760, 640, 480, false, false, false},
    {"history", "History", 800, 660, 280, 200, false, false, false},
    {"details", "Fight details", 1050, 740, 280, 200, false, false, false},
    {"settings", "Settings", 760, 740, 280, 200, false, false, false},
    {"merchant", "Cloud Merchant", 360, 380, 280, 200, true, true, true},
    {"checklist", "Checklist", 880, 660, 280, 200, false, false, false},
    {"activities", "Upcoming activities", 310, 200, 280, 100, true, true, true},
    {"miniChecklist", "Mini checklist", 330, 640, 280, 200, true, true, true},
}};

constexpr std::string_view kToolWindowsLog = "overlay::tool_windows";
constexpr double kStoredSizeMin = 40;
constexpr double kStoredSizeMax = 2400;
constexpr double kMiniChecklistMinWidth = 280;

// The last answer to whether the game or this program is in front.
std::atomic<bool>& front_held() {
    static std::atomic<bool> held{false};
    return held;
}

std::mutex tool_creation_lock;

std::mutex open_mutex;
std::set<std::string, std::less<>> open_kinds;
std::mutex ready_mutex;
std::set<std::string, std::less<>> ready_kinds;
std::mutex payload_mutex;
std::map<std::string, std::string, std::less<>> payloads;
std::mutex geometry_mutex;
std::map<std::string, std::string> pending_geometry;

}  // namespace

std::optional<double> number_setting(const config::Settings* settings, const std::string& key) {
    if (!settings) return std::nullopt;
    auto text = settings->get_setting(key);
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int32_t> int_setting(const config::Settings* settings, const std::string& key) {
    if (!settings) return std::nullopt;
    auto text = settings->get_setting(key);
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);  // from_chars takes '-' only
        if (digits.empty() || digits.front() == '-') return std::nullopt;
    }
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

namespace {

std::optional<double> stored_size(const config::Settings* settings, const std::string& key) {
    auto value = number_setting(settings, key);
    if (!value || *value < kStoredSizeMin || *value > kStoredSizeMax) return std::nullopt;
    return value;
}

std::string label_of(std::string_view kind) { return "tool_" + std::string(kind); }

}  // namespace

const ToolKindInfo* tool_kind_info(std::string_view kind) {
    for (const auto& info : kKinds) {
        if (info.kind == kind) return &info;
    }
    return nullptr;
}

bool is_overlay_tool_kind(std::string_view kind) {
    const auto* info = tool_kind_info(kind);
    return info && info->overlay;
}

std::string tool_window_page(std::string_view kind) {
    if (kind == "replay") return "replay.html";
    return "index.html?tool=" + std::string(kind);
}

DockLayout dock_layout(const config::Settings* settings) {
    // Up to 32 px, the largest icon the settings offer: each is drawn as large as it says.
    const double icon = std::clamp(number_setting(settings, "tools.dock.iconSize").value_or(18), 12.0, 32.0);
    // Up to 200 %: the settings page offers it, and the buttons grow with it.
    const double scale = std::clamp(number_setting(settings, "tools.dock.scale").value_or(100), 70.0, 200.0);
    const int cell = static_cast<int>(icon + 8);
    const int scaled = static_cast<int>(std::round(scale / 100 * 32));
    return {std::max(cell, scaled), icon * scale / 100,
            settings && settings->get_setting("tools.dock.orientation") == "horizontal"};
}

std::pair<int, int> dock_window_size(const config::Settings* settings) {
    const auto layout = dock_layout(settings);
    // The fourteen buttons a pixel apart, inside a 2 px padding: the window
    // holds what the page lays out at every size.
    const int across = layout.side + 10;
    const int along = layout.side * kDockButtons + 18;
    if (layout.horizontal) return {along, across};
    return {across, along};
}

void fit_dock_window(platform::WindowHost& host, const config::Settings* settings) {
    const auto label = label_of("dock");
    auto state = host.window_state(label);
    if (!state) return;
    const auto [width, height] = dock_window_size(settings);
    const double scale = state->scale > 0 ? state->scale : 1.0;
    const platform::PhysicalSize wanted{static_cast<uint32_t>(std::lround(width * scale)),
                                        static_cast<uint32_t>(std::lround(height * scale))};
    // An undecorated GTK window has no frame to take away: only the size.
    if (state->inner_size == wanted) return;
    (void)host.resize_window_logical(label, width, height);
    keep_dock_clear_of_meter(host, wanted);
}

void keep_dock_clear_of_meter(platform::WindowHost& host, std::optional<platform::PhysicalSize> size) {
    const auto label = label_of("dock");
    auto state = host.window_state(label);
    auto meter = window_rect(host, "main");
    if (!state || !meter) return;
    const platform::PhysicalSize extent = size.value_or(platform::PhysicalSize{
        std::max(state->outer_size.width, state->inner_size.width), std::max(state->outer_size.height, state->inner_size.height)});
    const platform::WindowRect dock{state->outer_position.x, state->outer_position.y, extent.width, extent.height};
    if (!rects_overlap(dock, *meter)) return;
    const auto& bounds = state->work_area && state->work_area->width > 0 ? state->work_area : state->monitor;
    if (!bounds || bounds->width == 0 || bounds->height == 0) return;
    const platform::WindowRect area{bounds->x, bounds->y, bounds->width, bounds->height};
    auto spot = free_spot(area, taken_by_own_windows(host, label), extent, state->outer_position);
    if (!spot) spot = free_spot(area, {*meter}, extent, state->outer_position);
    if (spot) (void)host.move_window(label, *spot);
}

std::atomic<uint32_t>& mini_checklist_sidebar_width() {
    static std::atomic<uint32_t> width{0};
    return width;
}

namespace {

// The title line of a tool page, in logical pixels: where the player takes
// hold of the window, so a tool opened over others leaves theirs in sight.
constexpr double kToolTitleHeight = 32;
bool tool_wanted(const config::Settings* settings, std::string_view kind) {
    if (is_open_tool(kind)) return true;
    if (!is_overlay_tool_kind(kind) || !settings) return false;
    auto value = settings->get_setting("tools." + std::string(kind) + ".enabled");
    return value ? *value == "true" : kind == "dock";
}

// What a new tool keeps clear of: the meter and the dock, shown or not; the
// other windows shown and the tools about to show (made hidden until their
// page is ready, or hidden while another program is in front), whole; and
// apart, those tools' title lines.
struct OwnWindows {
    std::vector<platform::WindowRect> fixed;
    std::vector<platform::WindowRect> whole;
    std::vector<platform::WindowRect> titles;
};

// The tools wanted but not made yet, at their stored places: a start brings
// the switched-on tools back one after another, and one placed first must
// not take the place of one stored and made after it, nor cover its title
// line whichever shows last. (One with a stored place made later moves
// itself, if it must.) `scale` sizes them.
void add_stored_tools_to_come(const ToolHooks& hooks, std::string_view except, double scale, OwnWindows& own) {
    const auto physical = [scale](double logical) { return static_cast<uint32_t>(std::lround(logical * scale)); };
    for (const auto& info : kKinds) {
        const auto label = label_of(info.kind);
        if (info.kind == "dock" || label == except || hooks.host.has_window(label) ||
            !tool_wanted(hooks.settings, info.kind)) {
            continue;
        }
        const std::string prefix = "tools." + std::string(info.kind);
        const auto x = int_setting(hooks.settings, prefix + ".x");
        const auto y = int_setting(hooks.settings, prefix + ".y");
        if (!x || !y) continue;
        const platform::WindowRect rect{*x, *y,
                                        physical(stored_size(hooks.settings, prefix + ".width").value_or(info.width)),
                                        physical(stored_size(hooks.settings, prefix + ".height").value_or(info.height))};
        own.whole.push_back(rect);
        own.titles.push_back({rect.x, rect.y, rect.width, std::min(rect.height, physical(kToolTitleHeight))});
    }
}

OwnWindows own_windows_beside(const ToolHooks& hooks, std::string_view except) {
    OwnWindows own;
    for (const auto& label : hooks.host.window_labels()) {
        if (label == except) continue;
        auto state = hooks.host.window_state(label);
        if (!state) continue;
        auto rect = window_rect(hooks.host, label);
        if (!rect || rect->width == 0 || rect->height == 0) continue;
        const bool shown = state->visible && !state->minimised;
        if (label == "main" || label == "tool_dock") {
            own.fixed.push_back(*rect);
            own.whole.push_back(*rect);
            continue;
        }
        const bool tool = label.starts_with("tool_") && tool_kind_info(std::string_view(label).substr(5));
        if (tool && (shown || tool_wanted(hooks.settings, std::string_view(label).substr(5)))) {
            own.whole.push_back(*rect);
            const double scale = state->scale > 0 ? state->scale : 1.0;
            const auto title = static_cast<uint32_t>(std::lround(kToolTitleHeight * scale));
            own.titles.push_back({rect->x, rect->y, rect->width, std::min(rect->height, title)});
        } else if (shown || label == kAssistPanels[kNotifyPanel].label) {
            // The notifications come up at their place without notice.
            own.whole.push_back(*rect);
        }
    }
    return own;
}

// A tool with no stored place opens beside the meter, the dock and the
// windows already shown, inside the monitor's work area. Where they leave
// no room it goes over other tools below their title lines; on a screen
// too full even for that, where it hides the fewest title lines. Never
// over the meter or the dock while there is room beside them.
std::optional<platform::PhysicalPoint> first_tool_position(const ToolHooks& hooks, std::string_view label,
                                                           const platform::WindowRect& area,
                                                           platform::PhysicalPoint wanted, double width,
                                                           double height) {
    auto state = hooks.host.window_state(label);
    const double scale = state && state->scale > 0 ? state->scale : 1.0;
    const platform::PhysicalSize size{static_cast<uint32_t>(std::lround(std::max(width, 0.0) * scale)),
                                      static_cast<uint32_t>(std::lround(std::max(height, 0.0) * scale))};
    auto own = own_windows_beside(hooks, label);
    add_stored_tools_to_come(hooks, label, scale, own);
    if (auto spot = free_spot(area, own.whole, size, wanted)) return spot;
    auto keep_clear = own.fixed;
    keep_clear.insert(keep_clear.end(), own.titles.begin(), own.titles.end());
    if (auto spot = free_spot(area, keep_clear, size, wanted)) return spot;
    return least_hiding_spot(area, own.fixed, own.titles, size, wanted);
}

}  // namespace

namespace {

// The monitor nearest a point (the one holding it, else the least distance
// to its edges); none without monitors.
std::optional<platform::WindowRect> nearest_monitor(const std::vector<platform::WindowRect>& monitors,
                                                    platform::PhysicalPoint point) {
    std::optional<platform::WindowRect> best;
    int64_t best_distance = std::numeric_limits<int64_t>::max();
    for (const auto& monitor : monitors) {
        if (monitor.width == 0 || monitor.height == 0) continue;
        const int64_t right = int64_t{monitor.x} + monitor.width - 1;
        const int64_t bottom = int64_t{monitor.y} + monitor.height - 1;
        const int64_t dx = std::max<int64_t>({int64_t{monitor.x} - point.x, 0, point.x - right});
        const int64_t dy = std::max<int64_t>({int64_t{monitor.y} - point.y, 0, point.y - bottom});
        const int64_t distance = dx * dx + dy * dy;
        if (distance < best_distance) {
            best = monitor;
            best_distance = distance;
        }
    }
    return best;
}

// The monitor a tool goes to without the game window: the meter's, else
// the first one; none without monitors.
std::optional<platform::WindowRect> meter_monitor(const ToolHooks& hooks,
                                                  const std::vector<platform::WindowRect>& monitors) {
    if (auto meter = window_rect(hooks.host, "main"); meter && meter->width > 0 && meter->height > 0) {
        if (auto monitor = nearest_monitor(monitors, {meter->x + static_cast<int32_t>(meter->width / 2),
                                                      meter->y + static_cast<int32_t>(meter->height / 2)})) {
            return monitor;
        }
    }
    for (const auto& monitor : monitors) {
        if (monitor.width > 0 && monitor.height > 0) return monitor;
    }
    return std::nullopt;
}

// Places a new tool window: its stored place when it has one, else beside
// the game window (without it, on the meter's monitor), as on a first
// start. Inside the monitor's work area (clear of the desktop's panels),
// and clear of the meter, the dock and the title lines of the other tools
// shown or about to show: a stored place that would cover one of them
// moves the least distance that clears it.
void place_tool_window(const ToolHooks& hooks, std::string_view kind, const std::string& label, double width,
                       double height, int default_width, int default_height) {
    auto* settings = hooks.settings;
    const std::string prefix = "tools." + std::string(kind);
    auto game = hooks.game_rect ? hooks.game_rect() : std::nullopt;
    const auto stored_x = int_setting(settings, prefix + ".x");
    const auto stored_y = int_setting(settings, prefix + ".y");
    const bool stored = stored_x && stored_y;
    const auto monitors = hooks.monitors ? hooks.monitors() : std::vector<platform::WindowRect>{};
    // Without the game window the meter's monitor stands in for it.
    const auto base = game ? game : meter_monitor(hooks, monitors);
    if (!base && !stored) return;
    const int32_t x_default = base ? base->x + (kind == "dock" ? 12 : 90) : 0;
    const int32_t y_default = base ? base->y + 80 : 0;
    const int32_t x = stored_x.value_or(x_default);
    const int32_t y = stored_y.value_or(y_default);
    std::optional<platform::WindowRect> monitor = nearest_monitor(monitors, {x, y});
    if (monitor && !monitor->contains({x, y}) && game) monitor.reset();
    if (!monitor && !game) return;
    auto state = hooks.host.window_state(label);
    // The window just made read the desktop's panels last: its own record
    // knows of one that appeared since the others were read.
    const auto fresh = monitor && state ? work_area_seen(*state, *monitor) : std::nullopt;
    const platform::WindowRect area = monitor ? fresh.value_or(work_area_of(hooks.host, *monitor)) : *game;

    const double scale = state && state->scale > 0 ? state->scale : 1.0;
    const auto physical = [scale](double logical) {
        return static_cast<uint32_t>(std::lround(std::max(logical, 0.0) * scale));
    };
    // Its own size keeps it inside: one the player made smaller than the
    // kind's default stays where it was left, by the area's edge too.
    const auto extent = [&](double logical, int fallback) {
        const uint32_t own = physical(logical);
        return own > 0 ? own : static_cast<uint32_t>(std::max(fallback, 0));
    };
    platform::PhysicalPoint placed{clamp_axis(x, area.x, area.width, extent(width, default_width)),
                                   clamp_axis(y, area.y, area.height, extent(height, default_height))};
    if (!stored_x && !stored_y) {
        // The dock keeps its first place whatever stands there yet: the
        // meter's first place is chosen beside it, before or after the dock
        // is made.
        if (kind != "dock") {
            if (auto spot = first_tool_position(hooks, label, area, {x_default, y_default}, width, height)) placed = *spot;
        }
    } else {
        auto own = own_windows_beside(hooks, label);
        // The dock keeps clear of the meter only; a tool of the title lines too.
        if (kind == "dock") own.titles.clear();
        auto keep_clear = own.fixed;
        keep_clear.insert(keep_clear.end(), own.titles.begin(), own.titles.end());
        const platform::PhysicalSize size{physical(width), physical(height)};
        const platform::WindowRect here{placed.x, placed.y, size.width, size.height};
        if (std::any_of(keep_clear.begin(), keep_clear.end(), [&](const auto& rect) { return rects_overlap(here, rect); })) {
            auto spot = free_spot(area, keep_clear, size, placed, kLayoutGap, 1);
            if (!spot) {
                // No place clears them all: the nearest that hides the fewest,
                // unless the player's own hides no more.
                spot = least_hiding_spot(area, own.fixed, own.titles, size, placed, kLayoutGap, 1);
                const auto hidden = [&](const platform::WindowRect& rect) {
                    return std::count_if(own.titles.begin(), own.titles.end(),
                                         [&](const auto& title) { return rects_overlap(rect, title); });
                };
                const bool over_fixed = std::any_of(own.fixed.begin(), own.fixed.end(),
                                                    [&](const auto& rect) { return rects_overlap(here, rect); });
                if (spot && !over_fixed && hidden(here) <= hidden({spot->x, spot->y, size.width, size.height})) {
                    spot = placed;
                }
            }
            if (spot) placed = *spot;
        }
    }
    (void)hooks.host.move_window(label, placed);
}

}  // namespace

Result<std::string> ensure_tool_window(const ToolHooks& hooks, std::string_view kind) {
    if (hooks.kind_allowed && !hooks.kind_allowed(kind)) return fail(std::string(kToolDisabled));
    std::lock_guard lock(tool_creation_lock);
    auto label = tool_window_label(kind);
    if (!label) return label;
    const auto* info = tool_kind_info(kind);
    if (hooks.host.has_window(*label)) return label;

    auto* settings = hooks.settings;
    const std::string prefix = "tools." + std::string(kind);
    if (kind == "party" && settings && number_setting(settings, "tools.party.width") == 510.0 &&
        number_setting(settings, "tools.party.height") == 470.0) {
        (void)settings->set_setting("tools.party.width", "360");
        (void)settings->set_setting("tools.party.height", "300");
    }
    if (kind == "miniChecklist") mini_checklist_sidebar_width().store(0);

    int default_width = info->width;
    int default_height = info->height;
    if (kind == "dock") std::tie(default_width, default_height) = dock_window_size(settings);
    double width = default_width;
    double height = default_height;
    if (kind != "dock") {
        width = stored_size(settings, prefix + ".width").value_or(default_width);
        height = stored_size(settings, prefix + ".height").value_or(default_height);
    }

    platform::WindowSpec spec{
        .label = *label,
        .page = tool_window_page(kind),
        .title = std::string(kToolTitlePrefix) + std::string(info->title),
        .width = static_cast<int>(std::lround(width)),
        .height = static_cast<int>(std::lround(height)),
        .min_width = info->min_width,
        .min_height = info->min_height,
        .decorated = false,
        .keep_above = true,
        .resizable = kind != "dock",
        .transparent = info->transparent,
        .skip_taskbar = info->overlay,
        .hidden = true,
        .focus_on_map = false,
    };
    if (auto created = hooks.host.create_window(spec); !created) return fail(created.error());
    watch_tool_window_events(hooks);

    if (info->lockable) {
        const bool locked = settings && settings->get_setting(prefix + ".locked") == "true";
        register_locked_overlay(hooks.locks, *label, locked);
        (void)set_overlay_ignore_mouse(hooks.host, *label, locked);
    }
    if (kind == "dock") fit_dock_window(hooks.host, settings);

    place_tool_window(hooks, kind, *label, width, height, default_width, default_height);
    return label;
}

void insert_open_tool(std::string_view kind) {
    std::lock_guard lock(open_mutex);
    open_kinds.emplace(kind);
}
void remove_open_tool(std::string_view kind) {
    std::lock_guard lock(open_mutex);
    if (auto it = open_kinds.find(kind); it != open_kinds.end()) open_kinds.erase(it);
}
bool is_open_tool(std::string_view kind) {
    std::lock_guard lock(open_mutex);
    return open_kinds.contains(kind);
}
void insert_ready_tool(std::string_view kind) {
    std::lock_guard lock(ready_mutex);
    ready_kinds.emplace(kind);
}
void remove_ready_tool(std::string_view kind) {
    std::lock_guard lock(ready_mutex);
    if (auto it = ready_kinds.find(kind); it != ready_kinds.end()) ready_kinds.erase(it);
}
bool is_ready_tool(std::string_view kind) {
    std::lock_guard lock(ready_mutex);
    return ready_kinds.contains(kind);
}
void put_tool_payload(std::string_view kind, std::string payload_json) {
    std::lock_guard lock(payload_mutex);
    payloads.insert_or_assign(std::string(kind), std::move(payload_json));
}
std::optional<std::string> take_tool_payload(std::string_view kind) {
    std::lock_guard lock(payload_mutex);
    auto it = payloads.find(kind);
    if (it == payloads.end()) return std::nullopt;
    auto payload = std::move(it->second);
    payloads.erase(it);
    return payload;
}
void forget_tool_window(std::string_view kind) {
    remove_open_tool(kind);
    remove_ready_tool(kind);
    (void)take_tool_payload(kind);
}
void defer_geometry_setting(std::string key, std::string value) {
    std::lock_guard lock(geometry_mutex);
    pending_geometry.insert_or_assign(std::move(key), std::move(value));
}
bool has_pending_geometry() {
    std::lock_guard lock(geometry_mutex);
    return !pending_geometry.empty();
}
std::map<std::string, std::string> take_pending_geometry() {
    std::lock_guard lock(geometry_mutex);
    return std::exchange(pending_geometry, {});
}
void reset_tool_windows_for_tests() {
    for (const auto& info : kKinds) forget_tool_window(info.kind);
    (void)take_pending_geometry();
    mini_checklist_sidebar_width().store(0);
    front_held().store(false);
}

bool game_or_own_in_front(const ToolHooks& hooks) {
    const auto now = hooks.game_or_own_foreground ? hooks.game_or_own_foreground() : std::optional<bool>(false);
    if (now) front_held().store(*now);
    return front_held().load();
}

bool tool_overlays_may_show(const ToolHooks& hooks) {
    if (!hooks.game_rect || !hooks.game_rect()) return false;
    return game_or_own_in_front(hooks);
}

bool show_tool_window(const ToolHooks& hooks, std::string_view kind) {
    const auto label = label_of(kind);
    if (is_overlay_tool_kind(kind) || kind == "bosses") {
        if (!tool_overlays_may_show(hooks)) return false;
        set_overlay_visible(hooks.host, label, true);
    } else {
        (void)hooks.host.with_window(label, [](platform::NativeWindow& window) {
            if (window.minimised()) (void)window.deiconify_without_activation();
            (void)window.show_without_activation();
        });
    }
    if (kind == "dock") {
        fit_dock_window(hooks.host, hooks.settings);
        keep_dock_clear_of_meter(hooks.host);
    }
    return true;
}

std::string geometry_number_text(double value) {
    std::array<char, 64> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(text.data(), end);
}

void on_tool_window_event(const ToolHooks& hooks, std::string_view kind, platform::WindowEvent event) {
    const auto label = label_of(kind);
    const std::string prefix = "tools." + std::string(kind);
    switch (event) {
        case platform::WindowEvent::Resized: {
            auto state = hooks.host.window_state(label);
            if (!state || state->inner_size.width == 0 || state->inner_size.height == 0) return;
            const double scale = state->scale > 0 ? state->scale : 1.0;
            double width = state->inner_size.width / scale;
            const double height = state->inner_size.height / scale;
            if (kind == "miniChecklist") {
                const double without = width - mini_checklist_sidebar_width().load();
                width = without > kMiniChecklistMinWidth ? without : kMiniChecklistMinWidth;
            }
            defer_geometry_setting(prefix + ".width", geometry_number_text(width));
            defer_geometry_setting(prefix + ".height", geometry_number_text(height));
            return;
        }
        case platform::WindowEvent::Moved: {
            auto state = hooks.host.window_state(label);
            if (!state) return;
            defer_geometry_setting(prefix + ".x", std::to_string(state->outer_position.x));
            defer_geometry_setting(prefix + ".y", std::to_string(state->outer_position.y));
            return;
        }
        case platform::WindowEvent::CloseRequested:
            forget_tool_window(kind);
            if (is_overlay_tool_kind(kind) && hooks.settings) (void)hooks.settings->set_setting(prefix + ".enabled", "false");
            return;
        case platform::WindowEvent::Destroyed:
            forget_discovery_faded(kind);
            register_locked_overlay(hooks.locks, label, false);
            return;
    }
}

void tool_dock_tick(const ToolHooks& hooks) {
    // The button is asked (an X request) only when there is something to write.
    if (has_pending_geometry() && !(hooks.left_button_held && hooks.left_button_held())) {
        // Never waiting for another process's settings lock: the store's
        // worker writes the places later.
        for (auto& [key, value] : take_pending_geometry()) {
            if (!hooks.settings || hooks.settings->get_setting(key) == value) continue;
            (void)hooks.settings->set_setting(key, std::move(value), config::LockWait::Never);
        }
    }
    const bool minimal = hooks.minimal_mode && hooks.minimal_mode();
    const bool may_show = tool_overlays_may_show(hooks);
    for (auto kind : kDockTaskKinds) {
        if (minimal && kind != "pvp") continue;
        if (hooks.kind_allowed && !hooks.kind_allowed(kind)) continue;
        const auto label = label_of(kind);
        bool wanted = false;
        if (kind == "bosses") {
            wanted = is_open_tool(kind);
        } else {
            auto value = hooks.settings ? hooks.settings->get_setting("tools." + std::string(kind) + ".enabled")
                                        : std::nullopt;
            wanted = value ? *value == "true" : kind == "dock";
        }
        if (kind == "dock" && hooks.host.has_window(label)) fit_dock_window(hooks.host, hooks.settings);
        if (wanted && may_show) {
            if (!ensure_tool_window(hooks, kind)) continue;
            if (!is_ready_tool(kind)) continue;
            auto visible = hooks.host.window_visible(label);
            if (!visible || !*visible) (void)show_tool_window(hooks, kind);
        } else {
            auto visible = hooks.host.window_visible(label);
            if (visible && *visible) {
                // One line a change: tells a dock hidden under a click from a click lost.
                LOG_INFO(kToolWindowsLog, "[TOOLS] hide {}: wanted={} may_show={}", kind, wanted, may_show);
                set_overlay_visible(hooks.host, label, false);
            }
        }
    }
}

void watch_tool_window_events(const ToolHooks& hooks) {
    static std::mutex watched_mutex;
    static std::set<const platform::WindowHost*> watched;
    {
        std::lock_guard lock(watched_mutex);
        if (!watched.insert(&hooks.host).second) return;
    }
    hooks.host.on_window_event([hooks](std::string_view label, platform::WindowEvent event) {
        if (!label.starts_with("tool_")) return;
        const auto kind = label.substr(5);
        if (tool_kind_info(kind)) on_tool_window_event(hooks, kind, event);
    });
}

}  // namespace overlay
