#pragma once
// The ten combat-assist panel windows: their table, creation, default
// places and visibility, the switches the pages and the settings drive, the
// notification toasts shown by the "notify" panel and the watcher cycle
// that records hand-dragged positions and keeps click-through right. The
// profile gates, the game window, the foreground tests and the fitting of a
// panel into the game come from the caller (app/ fills them in).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"

namespace config {
class Settings;
}

namespace overlay {

inline constexpr const char* kAssistTarget = "movrix_dps_lib::overlay";
inline constexpr std::string_view kAssistPage = "overlay.html";
inline constexpr std::string_view kAssistTitlePrefix = "movrix DPS \u2014 Combat Assist (";

struct AssistPanel {
    std::string_view kind;
    std::string_view label;
    // The flag that locks the panel (clicks pass through it).
    std::string_view lock_key;
};

// Index order matters: the commands and the default places use it.
inline constexpr std::array<AssistPanel, 10> kAssistPanels{{
    {"cooldown", "combatAssistCd", "assist.locked"},
    {"buff", "combatAssistBuff", "assist.locked"},
    {"target", "combatAssistDebuff", "assist.locked"},
    {"targetBuff", "combatAssistTargetBuff", "assist.locked"},
    {"targetCooldown", "combatAssistTargetCd", "assist.locked"},
    {"bossCast", "combatAssistBossCast", "assist.locked"},
    {"allyCooldown", "combatAssistAllyCd", "assist.locked"},
    {"targetStats", "combatAssistTargetStats", "tools.pvp.locked"},
    {"pvpTeams", "combatAssistPvpTeams", "assist.locked"},
    {"notify", "combatAssistNotify", "notify.locked"},
}};
inline constexpr size_t kTargetStatsPanel = 7;
inline constexpr size_t kPvpTeamsPanel = 8;
inline constexpr size_t kNotifyPanel = 9;

// None for any other text (byte for byte).
std::optional<size_t> assist_panel_index(std::string_view kind);
std::optional<size_t> assist_panel_index_of_label(std::string_view label);

// The two sets of the application state that belong to the panels, each
// behind its own mutex.
struct AssistPanelSets {
    std::mutex& content_mutex;
    // Kinds whose page reports content.
    std::set<std::string>& content;
    std::mutex& drags_mutex;
    // Kind -> the instant its hand drag started.
    std::map<std::string, std::chrono::steady_clock::time_point>& drags;
};

struct AssistHooks {
    platform::WindowHost& host;
    config::Settings* settings = nullptr;
    std::shared_ptr<AssistPanelSets> sets;
    // The performance profile's feature switch of a label ("playerAssist",
    // "bossAssist", "pvp", "notifications", "assist").
    std::function<bool(std::string_view feature)> feature_enabled;
    std::function<bool()> minimal_mode;
    // The PvP tool is on and allowed.
    std::function<bool()> pvp_panel_enabled;
    // The meter's target mode is "pvpTargets".
    std::function<bool()> pvp_target_mode;
    // The game window's client area, or none.
    std::function<std::optional<platform::WindowRect>()> game_rect;
    std::function<bool()> game_foreground;
    // The foreground window (or its root owner) is one of this process's.
    std::function<bool()> own_foreground;
    // The panel's stored "assist.window.<kind>.x"/".y", when usable.
    std::function<std::optional<platform::PhysicalPoint>(std::string_view kind)> preferred_position;
    // Shrinks the panel window into the game area and pulls it inside.
    std::function<void(std::string_view label, const platform::WindowRect& game)> fit_panel;
    // Whether mouse input passes through the native window now; none when
    // it cannot be read.
    std::function<std::optional<bool>(uint64_t native_id)> input_passes;
    std::function<bool()> left_button_held;
    // Writes "tools.pvp.locked" = "false" and tells the pages.
    std::function<void()> unlock_pvp_tool;
    // Monotonic clock of the drag records; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// --- Panel windows -------------------------------------------------------

// The panel's profile gate ("targetStats": minimal mode or "pvp").
bool assist_panel_gate_open(const AssistHooks& hooks, size_t index);
// The panel's lock flag is "true".
bool assist_panel_locked(const AssistHooks& hooks, size_t index);
// The kind is in the content set.
bool assist_panel_has_content(const AssistHooks& hooks, std::string_view kind);

// The open (or newly created) window of the panel, by label; none when its
// gate is closed (even when open) or the window cannot be created.
std::optional<std::string_view> ensure_assist_window(const AssistHooks& hooks, size_t index);
// Below the meter, stacked 84 px per index; above it or cascaded right
// when the monitor has no room.
std::optional<platform::PhysicalPoint> default_assist_position(const AssistHooks& hooks, size_t index);
// Forgets the preferred place; an open window moves to (and stores) its
// default place.
void place_assist_window(const AssistHooks& hooks, size_t index);
// Shown while the game exists and it, the meter or a panel is in front;
// fitted into the game first.
void update_overlay_visibility(const AssistHooks& hooks, std::string_view label);
// The target-cooldown, boss-cast and ally-cooldown panels.
void sync_assist_windows(const AssistHooks& hooks);
void apply_combat_assist_overlay(const AssistHooks& hooks, bool enabled, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams);
// Gives the meter the focus while the game runs.
void focus_main_window(const AssistHooks& hooks);

// Fits the open panel window into the game area (nothing when either is
// missing).
void fit_assist_panel(const AssistHooks& hooks, std::string_view label, const platform::WindowRect& game);
// Makes the open panel let clicks through (`wanted`) or take them, only when
// its current state differs.
void keep_assist_click_through(const AssistHooks& hooks, std::string_view label, bool wanted);

// --- Panel commands --------------------------------------------------------

void set_combat_assist_lock(const AssistHooks& hooks, bool locked);
// Width clamped to 24..2000, height to 16..1200 (logical); an unknown panel
// or a closed window changes nothing.
void set_combat_assist_size(const AssistHooks& hooks, std::string_view panel, double width, double height,
                            bool has_content);
void combat_assist_start_drag(const AssistHooks& hooks, std::string_view panel);
void reset_combat_assist_positions(const AssistHooks& hooks);
void place_target_stats(const AssistHooks& hooks);

// --- Notification overlay and toasts ---------------------------------------

struct NotifyToast {
    uint64_t id = 0;
    std::string text;
    std::string tone;
    int64_t ttl_ms = 0;
    int64_t at_ms = 0;
    bool operator==(const NotifyToast&) const = default;
};

inline constexpr size_t kMaxNotifyToasts = 16;
inline constexpr size_t kNotifyTextLimit = 200;  // Unicode scalar values
inline constexpr int64_t kNotifyDefaultTtlMs = 5000;

// The process's toast list (oldest first, at most 16); ids are never
// reused. `now_ms`: wall-clock milliseconds.
class NotifyToasts {
public:
    void push(std::string_view text, std::string_view tone, std::optional<int64_t> ttl_ms, int64_t now_ms);
    std::vector<NotifyToast> live(int64_t now_ms);

private:
    std::mutex mutex_;
    std::vector<NotifyToast> toasts_;
    uint64_t next_id_ = 1;
};
NotifyToasts& notify_toasts();

// [{"id","text","tone","ttlMs","atMs"}, ...]
std::string notify_toasts_json(const std::vector<NotifyToast>& toasts);

void set_notify_overlay(const AssistHooks& hooks, bool enabled);
void set_notify_lock(const AssistHooks& hooks, bool locked);
void reset_notify_position(const AssistHooks& hooks);

// --- Panel watcher ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kAssistWatcherPeriod{80};
// While no panel is open and no drag is pending, the watcher has nothing
// to look after and wakes this seldom.
inline constexpr std::chrono::milliseconds kAssistWatcherIdlePeriod{500};
inline constexpr std::chrono::seconds kAssistDragLimit{120};

// One cycle of the watcher (without its sleep): records released drags,
// drops stale ones, keeps click-through right. False when there was nothing
// to look after (the gate closed, no panel open, no drag pending).
bool assist_watcher_cycle(const AssistHooks& hooks);

// Whether a panel window exists or a drag is pending; without either the
// watcher has nothing to poll for and waits for `wake_assist_watcher`.
bool assist_watcher_has_work(const AssistHooks& hooks);

// Run when a panel window is made: the waker app/ installed ends that wait.
void wake_assist_watcher();
void set_assist_watcher_waker(std::function<void()> waker);

}  // namespace overlay
