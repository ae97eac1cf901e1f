#pragma once
// The tool windows: the table of their kinds, their creation, the
// registries that tie opening, page readiness and closing together, the
// show rules and the handler of their window events. The profile gate, the
// game window and the monitors come from the caller (app/ fills them in).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "overlay/overlay_locks.h"
#include "platform/window_host.h"

namespace config {
class Settings;
}

namespace overlay {

inline constexpr std::string_view kUnknownToolWindow = "Unknown tool window";
inline constexpr std::string_view kToolDisabled = "Disabled in performance settings";
inline constexpr std::string_view kToolTitlePrefix = "movrix DPS \u2014 ";

struct ToolKindInfo {
    std::string_view kind;
    std::string_view title;
    int width;  // logical; the dock's comes from dock_window_size
    int height;
    int min_width;
    int min_height;
    bool overlay;
    bool lockable;
    bool transparent;
};

// The fourteen kinds; nullptr for any other text (byte for byte).
const ToolKindInfo* tool_kind_info(std::string_view kind);
bool is_overlay_tool_kind(std::string_view kind);
// "index.html?tool=<kind>", "replay.html" for the replay.
std::string tool_window_page(std::string_view kind);

struct ToolHooks {
    platform::WindowHost& host;
    config::Settings* settings = nullptr;
    LockHooks locks;
    // The performance profile's gate for a kind.
    std::function<bool(std::string_view kind)> kind_allowed;
    // The game window's client area, or none.
    std::function<std::optional<platform::WindowRect>()> game_rect;
    // The monitors; empty when they cannot be had.
    std::function<std::vector<platform::WindowRect>()> monitors;
    // Whether the game or one of this program's windows is in front; empty
    // while no window is (see game_or_own_in_front).
    std::function<std::optional<bool>()> game_or_own_foreground;
    // For the dock task: the left mouse button is down anywhere; the
    // performance profile's minimal mode.
    std::function<bool()> left_button_held;
    std::function<bool()> minimal_mode;
};

// The kinds the dock task keeps, in its order.
inline constexpr std::array<std::string_view, 7> kDockTaskKinds = {
    "dock", "miniChecklist", "activities", "bosses", "merchant", "cubes", "pvp",
};

// One tick of the dock task: writes the changed sizes and positions (not
// while the left button is down), then opens, shows or hides the seven kinds.
void tool_dock_tick(const ToolHooks& hooks);

// The dock's buttons: one for the meter and one per tool but the dock.
inline constexpr int kDockButtons = 14;

// The dock as "tools.dock.iconSize", ".scale" and ".orientation" lay it out
// (the dock page computes the same): a button's side and its icon's, in
// logical pixels.
struct DockLayout {
    int side;
    double icon;
    bool horizontal;
};
DockLayout dock_layout(const config::Settings* settings);
// Logical pixels: the window that holds the buttons of dock_layout.
std::pair<int, int> dock_window_size(const config::Settings* settings);
// Resizes the dock to dock_window_size unless it is that size already; a
// dock that would then cover the meter moves to the nearest free place.
void fit_dock_window(platform::WindowHost& host, const config::Settings* settings);
// Moves the dock to the nearest free place when it lies over the meter,
// taking it as `size` large (a size just asked for) or as it is.
void keep_dock_clear_of_meter(platform::WindowHost& host, std::optional<platform::PhysicalSize> size = std::nullopt);

// Set by fit_tool_widget, read when the mini checklist's width is stored.
std::atomic<uint32_t>& mini_checklist_sidebar_width();

// Creates the kind's window hidden, or answers its label when it exists.
Result<std::string> ensure_tool_window(const ToolHooks& hooks, std::string_view kind);

// The registries, each behind a mutex of its own.
void insert_open_tool(std::string_view kind);
void remove_open_tool(std::string_view kind);
bool is_open_tool(std::string_view kind);
void insert_ready_tool(std::string_view kind);
void remove_ready_tool(std::string_view kind);
bool is_ready_tool(std::string_view kind);
void put_tool_payload(std::string_view kind, std::string payload_json);
std::optional<std::string> take_tool_payload(std::string_view kind);
// Drops the kind from the open, ready and payload registries.
void forget_tool_window(std::string_view kind);
void defer_geometry_setting(std::string key, std::string value);
bool has_pending_geometry();
std::map<std::string, std::string> take_pending_geometry();
void reset_tool_windows_for_tests();

// Whether the game or this program is in front. While no window is (the
// window manager focused none after the focused one closed, as on X it may),
// the last answer holds: nothing else came to the front, and overlays that
// vanished then took the next click with them (the dock under the pointer).
bool game_or_own_in_front(const ToolHooks& hooks);
bool tool_overlays_may_show(const ToolHooks& hooks);
// False when an overlay was left hidden because overlays may not show now.
bool show_tool_window(const ToolHooks& hooks, std::string_view kind);

// The handler of every tool window's events; reads the size, position and
// scale from the shell's record of the window.
void on_tool_window_event(const ToolHooks& hooks, std::string_view kind, platform::WindowEvent event);
// Registers on_tool_window_event with the host once per host.
void watch_tool_window_events(const ToolHooks& hooks);

// A stored finite decimal number; a stored signed 32-bit decimal integer
// (optional sign, digits only). None when absent or unreadable.
std::optional<double> number_setting(const config::Settings* settings, const std::string& key);
std::optional<int32_t> int_setting(const config::Settings* settings, const std::string& key);

// The shortest text that reads back as the same number, no exponent.
std::string geometry_number_text(double value);

}  // namespace overlay
