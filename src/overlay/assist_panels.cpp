/*
 * Creates, places, sizes, locks and hides the assist panels, which are addressed by their index in
 * kAssistPanels, and keeps the toast list for the notifications. A panel starts hidden and passing
 * the mouse; its page then reports size and content through set_combat_assist_size, and
 * update_overlay_visibility shows it only with content and a game rectangle. Positions and locks
 * live in the settings, while hooks.sets holds the content set and the pending drags, each under
 * its own mutex. A drag begins in combat_assist_start_drag and is finished by
 * assist_watcher_cycle, which also corrects the mouse setting of open panels.
 */
#include "overlay/assist_panels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json.h"
#include "common/text.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_locks.h"
#include "overlay/overlay_window.h"
#include "overlay/window_layout.h"

namespace overlay {
namespace {

constexpr int kPanelWidth = 320;
constexpr int kPanelHeight = 72;

// Held from the gate test to the end of a creation: two callers never
// build the same panel twice.
std::mutex& creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Without settings every flag reads as false, so panels count as unlocked and switched off.
bool flag(const AssistHooks& hooks, std::string_view key) { return hooks.settings && hooks.settings->flag(key); }

void set(const AssistHooks& hooks, std::string key, std::string value) {
    if (!hooks.settings) return;
    // A failed save is logged by the settings and retried with the next write.
    (void)hooks.settings->set_setting(std::move(key), std::move(value));
}

// Kind "notify" with axis ".x" gives "assist.window.notify.x"; store_position writes these keys
// and place_assist_window erases them, so both must build them here.
std::string position_key(std::string_view kind, const char* axis) {
    return "assist.window." + std::string(kind) + axis;
}

void store_position(const AssistHooks& hooks, std::string_view kind, platform::PhysicalPoint point) {
    set(hooks, position_key(kind, ".x"), std::to_string(point.x));
    set(hooks, position_key(kind, ".y"), std::to_string(point.y));
}

bool window_open(const AssistHooks& hooks, std::string_view label) { return hooks.host.window_state(label).has_value(); }

void keep_above(const AssistHooks& hooks, std::string_view label) {
    (void)hooks.host.with_window(label, [](platform::NativeWindow& window) { (void)window.set_keep_above(true); });
}

std::chrono::steady_clock::time_point monotonic_now(const AssistHooks& hooks) {
    return hooks.now ? hooks.now() : std::chrono::steady_clock::now();
}

// An unset hook reads as no game, which keeps panels hidden and stops drags from starting.
std::optional<platform::WindowRect> game_rect(const AssistHooks& hooks) {
    return hooks.game_rect ? hooks.game_rect() : std::nullopt;
}

// The replace handler turns invalid UTF-8 into the replacement character; the default handler
// would throw, and toast text comes from callers.
std::string json_string(std::string_view text) {
    return common::json::Json(std::string(text)).dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
}

// The first `limit` scalar values; a stray byte counts as one.
std::string cut_scalars(std::string_view text, size_t limit) {
    // pos moves by at least one byte per round, so the loop ends on malformed text too. With a
    // limit of 2, "aéb" is cut after 3 bytes, to "aé", and not inside the two-byte letter.
    size_t pos = 0;
    for (size_t count = 0; count < limit && pos < text.size(); ++count) {
        char32_t cp = 0;
        const size_t length = common::decode_utf8(text, pos, cp);
        pos += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, pos));
}

// A panel of `size` at `place` that would lie under the meter or the dock
// moves to the nearest free place on the meter's monitor; the panels keep
// their stacking among themselves. The notifications, which come up over
// whatever is there, keep clear of every window of the program shown
// (`shown_too`): a test toast must not hide the settings it was sent from.
platform::PhysicalPoint clear_of_own_windows(const AssistHooks& hooks, platform::PhysicalPoint place,
                                             platform::PhysicalSize size = {kPanelWidth, kPanelHeight},
                                             std::string_view shown_too = {}) {
    auto main = hooks.host.window_state(kMainWindowLabel);
    // Without a meter on a known monitor there is no area to search, so the wanted place stands.
    if (!main || !main->monitor) return place;
    const auto& monitor = *main->monitor;
    platform::WindowRect area{monitor.x, monitor.y, monitor.width, monitor.height};
    // A work area of zero width or height is passed over and the whole monitor is searched.
    if (main->work_area && main->work_area->width > 0 && main->work_area->height > 0) {
        const auto& work = *main->work_area;
        area = {work.x, work.y, work.width, work.height};
    }
    std::vector<platform::WindowRect> taken;
    for (std::string_view label : {kMainWindowLabel, std::string_view("tool_dock")}) {
        if (auto rect = window_rect(hooks.host, label)) taken.push_back(*rect);
    }
    if (!shown_too.empty()) {
        // The other panels too, shown or not: they come up with their content.
        auto all = taken_by_own_windows(hooks.host, shown_too);
        for (const auto& panel : kAssistPanels) {
            // `shown_too` is the label of the panel being placed; its own rectangle must not count
            // as taken.
            if (panel.label == shown_too) continue;
            if (auto rect = window_rect(hooks.host, panel.label)) all.push_back(*rect);
        }
        // When no spot is clear of all these windows, the search below is repeated with only the
        // meter and the dock taken; if that fails as well, the panel goes to the wanted place.
        if (auto spot = free_spot(area, all, size, place)) return *spot;
    }
    auto spot = free_spot(area, taken, size, place);
    return spot.value_or(place);
}

// A panel grown by what it shows (toasts stacking up, more cooldowns) that
// now reaches under the meter or the dock steps aside, and that is its place.
void keep_grown_panel_clear(const AssistHooks& hooks, size_t index, platform::PhysicalSize size) {
    const auto& panel = kAssistPanels[index];
    auto state = hooks.host.window_state(panel.label);
    if (!state) return;
    std::optional<platform::PhysicalPoint> place;
    if (hooks.preferred_position) place = hooks.preferred_position(panel.kind);
    // The overlap is tested at the preferred place if there is one, else where the window stands
    // now, and with the new size passed in, not the size the window reports.
    const platform::PhysicalPoint at = place.value_or(state->outer_position);
    const platform::WindowRect grown{at.x, at.y, size.width, size.height};
    bool covers = false;
    for (std::string_view label : {kMainWindowLabel, std::string_view("tool_dock")}) {
        if (auto rect = window_rect(hooks.host, label)) covers = covers || rects_overlap(grown, *rect);
    }
    // A panel that covers neither window keeps its place, so growing alone does not overwrite a
    // position the user chose.
    if (!covers) return;
    const auto moved = clear_of_own_windows(hooks, at, size);
    if (moved == at) return;
    store_position(hooks, panel.kind, moved);
    (void)hooks.host.move_window(panel.label, moved);
}

// The notify panel's label for clear_of_own_windows, none for the others.
std::string_view notify_label(size_t index) { return index == kNotifyPanel ? kAssistPanels[index].label : std::string_view(); }

}  // namespace

std::optional<size_t> assist_panel_index(std::string_view kind) {
    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        if (kAssistPanels[i].kind == kind) return i;
    }
    return std::nullopt;
}

std::optional<size_t> assist_panel_index_of_label(std::string_view label) {
    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        if (kAssistPanels[i].label == label) return i;
    }
    return std::nullopt;
}

// Needs an index within kAssistPanels. An unset feature test reads as off, and "targetStats" also
// opens in minimal mode with feature "pvp" off.
bool assist_panel_gate_open(const AssistHooks& hooks, size_t index) {
    auto feature = [&](std::string_view label) { return hooks.feature_enabled && hooks.feature_enabled(label); };
    const auto kind = kAssistPanels[index].kind;
    if (kind == "notify") return feature("notifications");
    if (kind == "bossCast") return feature("bossAssist");
    if (kind == "targetStats") return (hooks.minimal_mode && hooks.minimal_mode()) || feature("pvp");
    return feature("playerAssist");
}

bool assist_panel_locked(const AssistHooks& hooks, size_t index) { return flag(hooks, kAssistPanels[index].lock_key); }

// Takes content_mutex, which is not recursive, so a caller already holding it must look into the
// set directly, as set_combat_assist_lock does.
bool assist_panel_has_content(const AssistHooks& hooks, std::string_view kind) {
    if (!hooks.sets) return false;
    std::lock_guard lock(hooks.sets->content_mutex);
    return hooks.sets->content.contains(std::string(kind));
}

// Returns the label of the open window, new or already there, or nullopt when the gate is closed
// or the creation fails. An existing window is returned untouched, and a new one is still hidden
// on return: callers follow up with update_overlay_visibility.
std::optional<std::string_view> ensure_assist_window(const AssistHooks& hooks, size_t index) {
    const auto& panel = kAssistPanels[index];
    if (!assist_panel_gate_open(hooks, index)) return std::nullopt;
    std::lock_guard creating(creation_mutex());
    // Tested under the creation mutex, so a second caller that waited finds the window the first
    // one built.
    if (window_open(hooks, panel.label)) return panel.label;

    platform::WindowSpec spec;
    spec.label = std::string(panel.label);
    spec.page = std::string(kAssistPage);
    spec.title = std::string(kAssistTitlePrefix) + std::string(panel.kind) + ")";
    spec.width = kPanelWidth;
    spec.height = kPanelHeight;
    spec.decorated = false;
    spec.keep_above = true;
    spec.resizable = false;
    spec.transparent = true;
    spec.skip_taskbar = true;
    // Hidden until it is placed and its page has reported content; together with focus_on_map off,
    // the panel does not take the focus when it comes up.
    spec.hidden = true;
    spec.focus_on_map = false;
    // Tells the shared page which panel it is: kind "notify" gives window.__ASSIST_PANEL =
    // "notify";
    spec.init_script = "window.__ASSIST_PANEL = " + json_string(panel.kind) + ";";
    if (auto created = hooks.host.create_window(spec); !created) {
        LOG_WARN(kAssistTarget, "[ASSIST] overlay window {} could not be created: {}", panel.label, created.error());
        return std::nullopt;
    }
    (void)set_overlay_ignore_mouse(hooks.host, panel.label, true);
    // Comes after the creation, so a watcher that looks for work on waking finds the open window.
    wake_assist_watcher();
    if (hooks.sets) {
        // A new page has not reported content yet.
        std::lock_guard lock(hooks.sets->content_mutex);
        hooks.sets->content.erase(std::string(panel.kind));
    }
    std::optional<platform::PhysicalPoint> place;
    if (hooks.preferred_position) place = hooks.preferred_position(panel.kind);
    // A preferred place is used as it is; only a default place is moved clear of the program's own
    // windows.
    if (!place) {
        place = default_assist_position(hooks, index);
        if (place) place = clear_of_own_windows(hooks, *place, {kPanelWidth, kPanelHeight}, notify_label(index));
    }
    if (place) {
        store_position(hooks, panel.kind, *place);
        (void)hooks.host.move_window(panel.label, *place);
    }
    keep_above(hooks, panel.label);
    LOG_INFO(kAssistTarget, "[ASSIST] overlay window {} created", panel.label);
    return panel.label;
}

// Stacks panels below the meter, or above it when there is no room. On a 1920x1080 monitor at 0,0,
// bottom is 990. A meter at (100, 50), 300 high, puts index 2 at y 50 + 300 + 168 + 12 = 530, so
// (100, 530). With the meter at (100, 500), 400 high, index 6 gets y0 = 1416, past bottom; the
// place above is 500 - 504 - 96 = -100, so y becomes 8 and x becomes 100 + 216 = 316.
std::optional<platform::PhysicalPoint> default_assist_position(const AssistHooks& hooks, size_t index) {
    auto main = hooks.host.window_state(kMainWindowLabel);
    if (!main) return std::nullopt;
    const int32_t i = static_cast<int32_t>(index);
    const int32_t mx = main->outer_position.x;
    const int32_t my = main->outer_position.y;
    // A meter just mapped may not have its frame measured yet.
    const auto mh = static_cast<int32_t>(std::max(main->outer_size.height, main->inner_size.height));
    // The notifications right below the meter, where the settings say they
    // are (not nine panels down, which is above the meter on most screens);
    // placing them steps aside from what stands there.
    if (index == kNotifyPanel) return platform::PhysicalPoint{mx, my + mh + 12};
    // A step of 84 for each index leaves 12 between panels that are 72 high.
    const int32_t y0 = my + mh + 84 * i + 12;
    if (!main->monitor) return platform::PhysicalPoint{mx, y0};
    const auto& monitor = *main->monitor;
    const int32_t top = monitor.y;
    const int32_t bottom = top + static_cast<int32_t>(monitor.height) - 90;
    const int32_t right = monitor.x + static_cast<int32_t>(monitor.width) - 240;
    int32_t y1 = y0;
    bool clamped_top = false;
    if (y0 > bottom) {
        const int32_t alt = my - 84 * i - 96;
        y1 = std::max(top + 8, alt);
        clamped_top = top + 8 >= alt;
    }
    // Panels pushed to the top or bottom limit would share one y, so each is moved right by 36
    // times its index to keep them apart.
    const bool shifted = y1 > bottom || clamped_top;
    return platform::PhysicalPoint{std::min(mx, right) + (shifted ? 36 * i : 0), std::min(y1, bottom)};
}

// Forgets the stored place and returns an open panel to its default. For a closed panel only the
// keys are erased.
void place_assist_window(const AssistHooks& hooks, size_t index) {
    const auto& panel = kAssistPanels[index];
    if (hooks.settings) {
        // One save per key, so a crash between them leaves no half record.
        for (const char* axis : {".x", ".y"}) {
            const auto key = position_key(panel.kind, axis);
            (void)hooks.settings->update([&key](auto& map) { map.erase(key); });
        }
    }
    if (!window_open(hooks, panel.label)) return;
    auto place = default_assist_position(hooks, index);
    if (!place) return;
    // Only the notifications step aside here; the other panels go exactly to the default place.
    if (index == kNotifyPanel) place = clear_of_own_windows(hooks, *place, {kPanelWidth, kPanelHeight}, panel.label);
    store_position(hooks, panel.kind, *place);
    (void)hooks.host.move_window(panel.label, *place);
}

// Shows the panel only if its page has content, the game has a rectangle, and the game, the meter
// or one of the panels is in front. With the meter focused but no game, the panel is hidden.
void update_overlay_visibility(const AssistHooks& hooks, std::string_view label) {
    bool meter_front = hooks.own_foreground && hooks.own_foreground();
    if (!meter_front) {
        auto main = hooks.host.window_state(kMainWindowLabel);
        meter_front = main && main->focused;
    }
    // Focus on one panel counts for all of them, so clicking a panel does not make the others
    // vanish.
    bool panel_front = false;
    for (const auto& panel : kAssistPanels) {
        auto state = hooks.host.window_state(panel.label);
        if (state && state->focused) {
            panel_front = true;
            break;
        }
    }
    auto game = game_rect(hooks);
    const bool game_front = hooks.game_foreground && hooks.game_foreground();
    // A panel whose page has nothing to show is not shown at all.
    const auto index = assist_panel_index_of_label(label);
    // A label that belongs to no panel has no index, counts as empty and is hidden.
    const bool content = index && assist_panel_has_content(hooks, kAssistPanels[*index].kind);
    const bool visible = content && game.has_value() && (game_front || panel_front || meter_front);
    // Fitted before it is shown, so the panel does not appear first in its unfitted place.
    if (visible) fit_assist_panel(hooks, label, *game);
    set_overlay_visible(hooks.host, label, visible);
}

// Handles panels 4 to 6, which follow "assist.enabled". Switching that off only hides them, so
// their pages keep running, whereas apply_combat_assist_overlay destroys them when it is called
// with `enabled` false.
void sync_assist_windows(const AssistHooks& hooks) {
    if (flag(hooks, "assist.enabled")) {
        for (size_t index : {size_t{4}, size_t{5}, size_t{6}}) {
            auto label = ensure_assist_window(hooks, index);
            if (!label) continue;
            update_overlay_visibility(hooks, *label);
            keep_above(hooks, *label);
        }
        return;
    }
    for (size_t index : {size_t{4}, size_t{5}, size_t{6}}) {
        const auto label = kAssistPanels[index].label;
        if (!window_open(hooks, label)) continue;
        (void)hooks.host.with_window(label, [](platform::NativeWindow& window) { (void)window.hide(); });
    }
}

// Brings the set of open panels in line with the switches: unwanted ones are destroyed, wanted
// ones created or refreshed. A nullopt argument leaves its stored setting as it is.
void apply_combat_assist_overlay(const AssistHooks& hooks, bool enabled, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams) {
    // Written before the loop, which reads "assist.pvpTeams" back to decide on that panel.
    if (target_stats) set(hooks, "assist.targetStats", *target_stats ? "true" : "false");
    if (pvp_teams) set(hooks, "assist.pvpTeams", *pvp_teams ? "true" : "false");
    const bool pvp_ok = hooks.pvp_panel_enabled && hooks.pvp_panel_enabled();
    for (size_t index : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}}) {
        const auto& panel = kAssistPanels[index];
        bool wanted = enabled;
        // The target stats follow the PvP panel hook alone, so they can stay open with `enabled`
        // false.
        if (index == kTargetStatsPanel) wanted = pvp_ok;
        if (index == kPvpTeamsPanel) wanted = enabled && flag(hooks, "assist.pvpTeams");
        if (!wanted) {
            if (window_open(hooks, panel.label)) (void)hooks.host.destroy_window(panel.label);
            continue;
        }
        auto label = ensure_assist_window(hooks, index);
        if (!label) continue;
        // Outside target mode the window is created but kept hidden, and the usual visibility test
        // is skipped because it could show it.
        if (index == kPvpTeamsPanel && !(hooks.pvp_target_mode && hooks.pvp_target_mode())) {
            set_overlay_visible(hooks.host, *label, false);
            continue;
        }
        update_overlay_visibility(hooks, *label);
        keep_above(hooks, *label);
    }
    // sync_assist_windows reads "assist.enabled" itself, so with that flag off panels 4 to 6 are
    // hidden even here.
    if (enabled) {
        sync_assist_windows(hooks);
        return;
    }
    for (size_t index : {size_t{4}, size_t{5}, size_t{6}}) {
        const auto label = kAssistPanels[index].label;
        if (window_open(hooks, label)) (void)hooks.host.destroy_window(label);
    }
}

void focus_main_window(const AssistHooks& hooks) {
    if (!game_rect(hooks)) return;
    if (!window_open(hooks, kMainWindowLabel)) return;
    (void)hooks.host.present_window(kMainWindowLabel);
}

void fit_assist_panel(const AssistHooks& hooks, std::string_view label, const platform::WindowRect& game) {
    if (!hooks.fit_panel || !window_open(hooks, label)) return;
    hooks.fit_panel(label, game);
}

// Sets the mouse behaviour only when it differs from what the window does now, which spares the
// periodic watcher needless requests. If the current state cannot be read, the setting is sent
// anyway. A native id of 0 is skipped.
void keep_assist_click_through(const AssistHooks& hooks, std::string_view label, bool wanted) {
    auto state = hooks.host.window_state(label);
    if (!state || state->native_id == 0) return;
    std::optional<bool> current;
    if (hooks.input_passes) current = hooks.input_passes(state->native_id);
    if (current && *current == wanted) return;
    (void)set_overlay_ignore_mouse(hooks.host, label, wanted);
}

// Stores the lock and applies it at once to the open panels up to the PvP teams. The target stats
// are skipped because they follow "tools.pvp.locked" instead.
void set_combat_assist_lock(const AssistHooks& hooks, bool locked) {
    LOG_INFO(kAssistTarget, "[ASSIST_LOCK] locked={}", locked);
    set(hooks, "assist.locked", locked ? "true" : "false");
    if (!locked) focus_main_window(hooks);
    std::unique_lock<std::mutex> content_lock;
    // Held over the whole loop, so the content set cannot change while the panels are gone
    // through. The focus change above comes before it and runs without the mutex.
    if (hooks.sets) content_lock = std::unique_lock(hooks.sets->content_mutex);
    for (size_t index = 0; index <= kPvpTeamsPanel; ++index) {
        if (index == kTargetStatsPanel) continue;
        const auto& panel = kAssistPanels[index];
        if (!window_open(hooks, panel.label)) continue;
        const bool content = hooks.sets && hooks.sets->content.contains(std::string(panel.kind));
        // An unlocked panel with nothing to show still passes the mouse, so an empty window does
        // not swallow clicks meant for the game.
        if (auto done = set_overlay_ignore_mouse(hooks.host, panel.label, locked || !content); !done) {
            LOG_WARN(kAssistTarget, "[ASSIST_LOCK] panel={} error={}", panel.label, done.error());
        }
    }
}

// Takes the page's report of its size and content: records the content, sets the mouse behaviour,
// resizes, steps aside if needed and fits the panel to the game. An unknown or closed panel is
// ignored. It does not show or hide the window; that is left to update_overlay_visibility.
void set_combat_assist_size(const AssistHooks& hooks, std::string_view panel, double width, double height,
                            bool has_content) {
    auto index = assist_panel_index(panel);
    if (!index) return;
    const auto label = kAssistPanels[*index].label;
    if (!window_open(hooks, label)) return;
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->content_mutex);
        if (has_content) {
            hooks.sets->content.insert(std::string(panel));
        } else {
            hooks.sets->content.erase(std::string(panel));
        }
    }
    const bool locked = assist_panel_locked(hooks, *index);
    if (auto done = set_overlay_ignore_mouse(hooks.host, label, locked || !has_content); !done) {
        LOG_WARN(kAssistTarget, "[ASSIST_MOUSE] panel={} locked={} content={} error={}", panel, locked, has_content,
                 done.error());
    }
    // NaN lands on the lower bound; the page sends whole pixels anyway.
    auto clamp = [](double value, double low, double high) {
        if (!(value >= low)) return static_cast<int32_t>(low);
        return static_cast<int32_t>(std::min(value, high));
    };
    // Fractions are cut off: a width of 100.7 becomes 100, 10 becomes 24 and 3000 becomes 2000.
    const int32_t logical_width = clamp(width, 24, 2000);
    const int32_t logical_height = clamp(height, 16, 1200);
    (void)hooks.host.resize_window_logical(label, logical_width, logical_height);
    if (has_content) {
        auto state = hooks.host.window_state(label);
        // The page reports logical pixels, while overlaps are tested in physical ones: 320 at
        // scale 1.5 is 480. A missing or zero scale counts as 1.
        const double scale = state && state->scale > 0 ? state->scale : 1.0;
        keep_grown_panel_clear(hooks, *index,
                               {static_cast<uint32_t>(std::lround(logical_width * scale)),
                                static_cast<uint32_t>(std::lround(logical_height * scale))});
    }
    if (auto game = game_rect(hooks)) fit_assist_panel(hooks, label, *game);
}

void combat_assist_start_drag(const AssistHooks& hooks, std::string_view panel) {
    auto index = assist_panel_index(panel);
    if (!index) return;
    if (assist_panel_locked(hooks, *index)) return;
    if (!game_rect(hooks)) return;
    const auto label = kAssistPanels[*index].label;
    auto state = hooks.host.window_state(label);
    if (!state || !state->visible || state->native_id == 0) return;
    // Recorded before the move begins. Without this entry the watcher would not look for the
    // release, and the new place would not be stored. Dragging the same panel again replaces its
    // start time.
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->drags_mutex);
        hooks.sets->drags[std::string(panel)] = monotonic_now(hooks);
    }
    // The window manager's move loop follows the pointer from here.
    (void)hooks.host.begin_move_drag(label);
}

void reset_combat_assist_positions(const AssistHooks& hooks) {
    // Index 7 is left out, and the notifications have a reset of their own in
    // reset_notify_position.
    for (size_t index : {0, 1, 2, 3, 4, 5, 6, 8}) place_assist_window(hooks, index);
}

// Opens the target stats if needed, returns them to the default place and unlocks them so they can
// be dragged. If the window cannot be created, the placing step only erases the stored position.
void place_target_stats(const AssistHooks& hooks) {
    if (!(hooks.pvp_panel_enabled && hooks.pvp_panel_enabled())) return;
    (void)ensure_assist_window(hooks, kTargetStatsPanel);
    place_assist_window(hooks, kTargetStatsPanel);
    if (hooks.unlock_pvp_tool) hooks.unlock_pvp_tool();
    focus_main_window(hooks);
}

// --- Toasts ------------------------------------------------------------------

namespace {

// Both times come from the wall clock, which never reads below 0.
bool expired(const NotifyToast& toast, int64_t now_ms) { return now_ms - toast.at_ms >= toast.ttl_ms + 2000; }

void drop_expired(std::vector<NotifyToast>& toasts, int64_t now_ms) {
    // A toast is kept 2 seconds past its lifetime: one pushed at 10000 with a lifetime of 5000 is
    // dropped from 17000 on.
    std::erase_if(toasts, [now_ms](const NotifyToast& toast) { return expired(toast, now_ms); });
}

}  // namespace

void NotifyToasts::push(std::string_view text, std::string_view tone, std::optional<int64_t> ttl_ms, int64_t now_ms) {
    // Keeps the lifetime between 1 and 60 seconds: 200 becomes 1000 and 90000 becomes 60000.
    const int64_t ttl = std::clamp<int64_t>(ttl_ms.value_or(kNotifyDefaultTtlMs), 1000, 60000);
    NotifyToast toast{0, cut_scalars(text, kNotifyTextLimit), tone.empty() ? "info" : std::string(tone), ttl, now_ms};
    std::lock_guard lock(mutex_);
    // Expired toasts go first, so the limit below counts live ones only; beyond it the oldest are
    // dropped from the front.
    drop_expired(toasts_, now_ms);
    // Numbered under the mutex, so ids rise in list order even with several threads pushing.
    toast.id = next_id_++;
    toasts_.push_back(std::move(toast));
    while (toasts_.size() > kMaxNotifyToasts) toasts_.erase(toasts_.begin());
}

// Returns a copy, so the caller can go through it without the mutex while others push.
std::vector<NotifyToast> NotifyToasts::live(int64_t now_ms) {
    std::lock_guard lock(mutex_);
    drop_expired(toasts_, now_ms);
    return toasts_;
}

NotifyToasts& notify_toasts() {
    static NotifyToasts toasts;
    return toasts;
}

std::string notify_toasts_json(const std::vector<NotifyToast>& toasts) {
    std::string out = "[";
    for (const auto& toast : toasts) {
        // The opening bracket makes the size 1, so the comma is left out before the first toast
        // only; an empty list gives "[]".
        if (out.size() > 1) out += ',';
        out += "{\"id\":" + std::to_string(toast.id) + ",\"text\":" + json_string(toast.text) +
               ",\"tone\":" + json_string(toast.tone) + ",\"ttlMs\":" + std::to_string(toast.ttl_ms) +
               ",\"atMs\":" + std::to_string(toast.at_ms) + "}";
    }
    out += "]";
    return out;
}

// Switching off destroys the window and its page; after switching on again, the new page must
// report content before the panel is shown.
void set_notify_overlay(const AssistHooks& hooks, bool enabled) {
    const auto label = kAssistPanels[kNotifyPanel].label;
    if (enabled) {
        auto window = ensure_assist_window(hooks, kNotifyPanel);
        if (!window) return;
        update_overlay_visibility(hooks, *window);
        keep_above(hooks, *window);
        return;
    }
    if (window_open(hooks, label)) (void)hooks.host.destroy_window(label);
}

void set_notify_lock(const AssistHooks& hooks, bool locked) {
    set(hooks, "notify.locked", locked ? "true" : "false");
    if (!locked) focus_main_window(hooks);
    const auto& panel = kAssistPanels[kNotifyPanel];
    if (!window_open(hooks, panel.label)) return;
    std::unique_lock<std::mutex> content_lock;
    if (hooks.sets) content_lock = std::unique_lock(hooks.sets->content_mutex);
    const bool content = hooks.sets && hooks.sets->content.contains(std::string(panel.kind));
    (void)set_overlay_ignore_mouse(hooks.host, panel.label, locked || !content);
}

void reset_notify_position(const AssistHooks& hooks) { place_assist_window(hooks, kNotifyPanel); }

// --- Watcher -------------------------------------------------------------------

namespace {

// The assist or notifications feature is enough by itself. With both off, "tools.pvp.enabled" must
// be set together with minimal mode or the "pvp" feature.
bool watcher_gate_open(const AssistHooks& hooks) {
    auto feature = [&](std::string_view label) { return hooks.feature_enabled && hooks.feature_enabled(label); };
    if (feature("assist") || feature("notifications")) return true;
    if (!flag(hooks, "tools.pvp.enabled")) return false;
    return flag(hooks, "vavUzuve.minimalMode") || feature("pvp");
}

// x clamped into [low, low + (extent - size)], the difference saturating at 0.
int32_t clamp_into(int32_t value, int32_t low, uint32_t extent, uint32_t size) {
    // Unsigned subtraction would wrap for a panel larger than the game, so the room is 0 then and
    // the panel sits at the low edge. With low 0, extent 1920 and size 320, a value of 1900
    // becomes 1600.
    const uint32_t room = size >= extent ? 0 : extent - size;
    // Added in 64 bits, as low plus room can exceed the 32-bit range.
    const int64_t high = std::min<int64_t>(int64_t{low} + room, std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(std::clamp<int64_t>(value, low, high));
}

// Finishes one drag: stores the place, forgets the drag and fits the panel. Takes drags_mutex
// itself, so it must be called without it.
void record_release(const AssistHooks& hooks, const std::string& kind) {
    std::optional<std::string_view> label;
    if (auto index = assist_panel_index(kind)) label = kAssistPanels[*index].label;
    std::optional<platform::WindowState> state;
    if (label) state = hooks.host.window_state(*label);
    auto game = game_rect(hooks);
    // Only a shown panel with the game present has its place stored, clamped to the game's
    // rectangle; otherwise the earlier position stays in the settings.
    if (state && game && state->visible && !state->minimised) {
        const auto pos = state->outer_position;
        const auto size = state->outer_size;
        const int32_t px = clamp_into(pos.x, game->x, game->width, size.width);
        const int32_t py = clamp_into(pos.y, game->y, game->height, size.height);
        store_position(hooks, kind, {px, py});
        LOG_INFO(kAssistTarget, "[ASSIST_POSITION] panel={} source=manual_drag preferred=({}, {})", kind, px, py);
    }
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->drags_mutex);
        hooks.sets->drags.erase(kind);
    }
    // state is set only when label is, so label holds a value here.
    if (state && game) fit_assist_panel(hooks, *label, *game);
}

}  // namespace

// One pass of the watcher: ends finished drags, then corrects the mouse behaviour of the open
// panels. Returns true while a drag was pending or a panel is open, and false when there is
// nothing to watch or the gate is closed.
bool assist_watcher_cycle(const AssistHooks& hooks) {
    if (!watcher_gate_open(hooks)) return false;
    const bool assist_locked = flag(hooks, "assist.locked");
    const bool notify_locked = flag(hooks, "notify.locked");
    std::set<std::string> content;
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->content_mutex);
        // Copied so that no mutex is held during the window calls below; a later change is picked
        // up by the next cycle.
        content = hooks.sets->content;
    }
    // The button is an X request: asked only while a drag is pending.
    bool dragging = false;
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->drags_mutex);
        dragging = !hooks.sets->drags.empty();
    }
    // An unset button hook reads as released, so a drag then ends in the first cycle that sees it.
    const bool button_down = dragging && hooks.left_button_held && hooks.left_button_held();
    std::vector<std::string> released;
    bool busy = false;
    if (hooks.sets) {
        const auto now = monotonic_now(hooks);
        std::lock_guard lock(hooks.sets->drags_mutex);
        auto& drags = hooks.sets->drags;
        busy = !drags.empty();
        if (!button_down) {
            // Only collected here, because record_release locks drags_mutex again.
            for (const auto& [kind, started] : drags) released.push_back(kind);
        }
        // A drag that reaches the limit with the button still held is dropped without its place
        // being stored. A start time later than `now`, possible since `now` is read before the
        // mutex is taken, counts as age 0.
        std::erase_if(drags, [now](const auto& entry) {
            const auto age = entry.second > now ? std::chrono::seconds{0}
                                                : std::chrono::duration_cast<std::chrono::seconds>(now - entry.second);
            return age >= kAssistDragLimit;
        });
    }
    for (const auto& kind : released) record_release(hooks, kind);

    for (size_t index = 0; index < kAssistPanels.size(); ++index) {
        const auto& panel = kAssistPanels[index];
        if (!window_open(hooks, panel.label)) continue;
        busy = true;
        bool locked = assist_locked;
        if (index == kNotifyPanel) locked = notify_locked;
        if (index == kTargetStatsPanel) locked = flag(hooks, "tools.pvp.locked");
        keep_assist_click_through(hooks, panel.label, locked || !content.contains(std::string(panel.kind)));
    }
    return busy;
}

// Tells whether a drag is pending or a panel is open, without consulting the feature gate or
// changing anything.
bool assist_watcher_has_work(const AssistHooks& hooks) {
    if (hooks.sets) {
        std::lock_guard lock(hooks.sets->drags_mutex);
        if (!hooks.sets->drags.empty()) return true;
    }
    for (const auto& panel : kAssistPanels) {
        if (window_open(hooks, panel.label)) return true;
    }
    return false;
}

namespace {

std::mutex g_watcher_waker_mutex;
std::function<void()> g_watcher_waker;

}  // namespace

void wake_assist_watcher() {
    std::function<void()> waker;
    {
        std::lock_guard lock(g_watcher_waker_mutex);
        // Copied and then called without the mutex, so the waker may itself call
        // set_assist_watcher_waker without a deadlock.
        waker = g_watcher_waker;
    }
    if (waker) waker();
}

// An empty function switches waking off. A wake that has already copied the old function may still
// run it after this returns, so whatever it captures must live that long.
void set_assist_watcher_waker(std::function<void()> waker) {
    std::lock_guard lock(g_watcher_waker_mutex);
    g_watcher_waker = std::move(waker);
}

}  // namespace overlay
