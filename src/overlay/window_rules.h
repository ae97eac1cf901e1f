#pragma once
// The window rules of the UI tick: the capture-tool pause, the meter
// following the game window (auto-hide), the assist and notification panels
// shown, hidden, kept on top and click-through by who is in front, and the
// meter's keep-above upkeep. Questions about other programs' windows go to
// a `RulesDesktop`; this program's windows to the window host; what lives
// above this folder (the performance gate, the PvP-teams push) and the
// panels' own operations come in through `WindowRuleHooks`, filled by app/.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "overlay/assist_panels.h"
#include "platform/window_detector.h"
#include "platform/window_host.h"

namespace config {
class Settings;
}

namespace overlay {

inline constexpr const char* kWindowRulesTarget = "movrix_dps_lib";
inline constexpr std::string_view kForceResizeEvent = "force-resize";

// Seconds an unlisted topmost full-monitor window may pause the rules.
inline constexpr int64_t kShapedPauseSeconds = 20;
// Qualifying ticks before the meter is hidden; start-up ticks left alone.
inline constexpr uint64_t kHideDelayTicks = 3;
inline constexpr uint64_t kStartupGraceTicks = 20;

// Whether an image name (lower case, as `window_process_image` gives it) is
// a screen-capture, recording or game-overlay tool: the Windows programs run
// under Wine and the native Linux ones.
bool is_capture_tool_image(std::string_view image);

// What the rules ask about the desktop beyond this program's windows.
class RulesDesktop {
public:
    virtual ~RulesDesktop() = default;
    virtual std::optional<uint64_t> foreground() = 0;
    virtual std::optional<uint32_t> window_pid(uint64_t window) = 0;
    virtual std::optional<std::string> process_image(uint64_t window) = 0;
    // The window or its root owner belongs to this process.
    virtual bool is_own_window(uint64_t window) = 0;
    // Above or full-screen in the window manager's state.
    virtual bool topmost(uint64_t window) = 0;
    virtual std::optional<platform::WindowRect> frame_rect(uint64_t window) = 0;
    // The full rectangle of the monitor nearest to the rectangle.
    virtual std::optional<platform::WindowRect> nearest_monitor(const platform::WindowRect& rect) = 0;
    // The game window's client area (visible, not minimised, 320 x 200 or more).
    virtual std::optional<platform::WindowRect> game_window() = 0;
    virtual bool game_foreground() = 0;
    // Whether mouse input passes through one of this program's windows.
    virtual std::optional<bool> input_passes(uint64_t native_id) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual uint32_t own_pid() = 0;
};

// The desktop of the X server, asked through a connection of its own.
std::unique_ptr<RulesDesktop> new_x_rules_desktop();

// The rule state the tick loop carries from tick to tick.
struct OverlayRuleState {
    bool capture_paused = false;
    std::optional<std::chrono::steady_clock::time_point> capture_seen_since;
    bool meter_auto_hidden = false;
    uint64_t hide_delay = 0;
};

struct WindowRuleHooks {
    platform::WindowHost& host;
    config::Settings* settings = nullptr;
    RulesDesktop& desktop;
    // Sends an event with a JSON payload to every page.
    std::function<void(std::string_view event, std::string_view payload_json)> emit;
    // `is_pvp_panel_enabled`; the meter's target mode is "pvpTargets".
    std::function<bool()> pvp_panel_enabled;
    std::function<bool()> pvp_mode;
    // Opens the panel of the index when missing and its gate allows it.
    std::function<void(size_t index)> ensure_assist_window;
    // Keeps a panel inside the game window's client area.
    std::function<void(std::string_view label, const platform::WindowRect& game)> fit_panel;
    // The PvP-teams push to the panel window.
    std::function<void(std::string_view label, uint64_t tick, const platform::WindowRect& game)> push_pvp_teams;
    // The panel kind's page last reported content.
    std::function<bool(std::string_view kind)> has_content;
    std::function<bool()> debug_file_active;
};


// The foreground window's classification; none for an ordinary one.
std::optional<platform::ForegroundCaptureTool> classify_foreground(RulesDesktop& desktop);

// The capture-tool pause: classifies the foreground, keeps the pause and logs its changes;
// answers this tick's pause.
bool update_capture_tool_pause(OverlayRuleState& state, RulesDesktop& desktop);

// The meter follows the game: hides it on the third tick on which neither the game nor
// this program is in front, and brings it back (on top, "force-resize").
void apply_main_window_follow(const WindowRuleHooks& hooks, OverlayRuleState& state, uint64_t tick, bool paused);

// The assist panels shown or hidden with the meter.
void apply_assist_panel_visibility(const WindowRuleHooks& hooks, uint64_t tick, bool paused);

// Keep-above: every 5th unpaused tick, a shown meter that lost keep-above gets it back.
void apply_main_window_topmost(const WindowRuleHooks& hooks, uint64_t tick, bool paused);

// The four window rules of a tick, in the order above.
void apply_overlay_window_rules(const WindowRuleHooks& hooks, OverlayRuleState& state, uint64_t tick);

}  // namespace overlay
