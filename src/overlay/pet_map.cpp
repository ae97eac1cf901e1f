/*
 * Runs the pet map overlay: its window, its stored size and place, its lock and the position feed
 * to the pages. pet_map_pass is the repeated step that brings the window in line with the
 * settings: it creates it when missing, corrects click-through, hides it unless the page is ready
 * and the game is there and in front, then settles drags, clamps the place, shows the window and
 * sends changed snapshots. The settings carry the wanted state between calls, while the drag start
 * sits behind a mutex and the page-ready flag is atomic.
 */
#include "overlay/pet_map.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_window.h"
#include "overlay/placement_util.h"
#include "overlay/tool_windows.h"

namespace overlay {
namespace {

// Held across the check for an existing window and its creation, so two callers cannot both create
// one.
std::mutex pet_map_creation_lock;
std::mutex drag_mutex;
std::optional<std::chrono::steady_clock::time_point> drag_start;

std::chrono::steady_clock::time_point now_of(const PetMapHooks& hooks) {
    return hooks.now ? hooks.now() : std::chrono::steady_clock::now();
}

// A missing hook counts as enabled.
bool maps_on(const PetMapHooks& hooks) { return !hooks.maps_enabled || hooks.maps_enabled(); }

// An out-of-range value is replaced by the fallback, not clamped: a width just under the minimum
// yields the default width.
double stored_extent(const config::Settings* settings, const char* key, double least, double fallback) {
    auto value = number_setting(settings, key);
    if (!value || *value < least || *value > kPetMapMaxExtent) return fallback;
    return *value;
}

// Adds one handler per host, however often the window is recreated; otherwise each new window
// would make every event run once more. The handler keeps a copy of the first caller's hooks, so
// later hooks for the same host are not used.
void watch_pet_map_events(const LockHooks& hooks) {
    static std::mutex watched_mutex;
    static std::set<const platform::WindowHost*> watched;
    {
        std::lock_guard lock(watched_mutex);
        if (!watched.insert(&hooks.host).second) return;
    }
    hooks.host.on_window_event([hooks](std::string_view label, platform::WindowEvent event) {
        if (label == kPetMapLabel) pet_map_window_event(hooks, event);
    });
}

void hide_if_visible(platform::WindowHost& host) {
    auto visible = host.window_visible(kPetMapLabel);
    if (visible && *visible) set_overlay_visible(host, kPetMapLabel, false);
}

// Stores the place after a drag, once the button is up (or the drag ran
// past its limit). False while the drag goes on.
bool finish_drag(const PetMapHooks& hooks) {
    // Held to the end so that a new drag start cannot slip in and be erased by the reset below.
    // With no drag pending the result is true, which lets the caller clamp the window.
    std::lock_guard lock(drag_mutex);
    if (!drag_start) return true;
    const bool held = hooks.left_button_held && hooks.left_button_held();
    if (held && now_of(hooks) - *drag_start <= kPetMapDragLimit) return false;
    // If the window is gone nothing is stored, but the drag is still cleared.
    if (auto state = hooks.locks.host.window_state(kPetMapLabel); state && hooks.locks.settings) {
        // The task never waits for another process's lock: the change is kept
        // for the settings worker.
        (void)hooks.locks.settings->set_setting(kPetMapXKey, std::to_string(state->outer_position.x),
                                                config::LockWait::Never);
        (void)hooks.locks.settings->set_setting(kPetMapYKey, std::to_string(state->outer_position.y),
                                                config::LockWait::Never);
    }
    drag_start.reset();
    return true;
}

// Aims for the stored place rather than the current one, each axis falling back to the current
// coordinate when nothing is stored, then clamps it to the window's monitor or, without one, to
// the game area. Moves the window only when the result differs, so a settled window is left alone
// on every pass.
void keep_on_monitor(const PetMapHooks& hooks, const std::optional<platform::WindowRect>& game) {
    auto state = hooks.locks.host.window_state(kPetMapLabel);
    if (!state) return;
    platform::WindowRect bounds;
    if (state->monitor) {
        bounds = {state->monitor->x, state->monitor->y, state->monitor->width, state->monitor->height};
    } else if (game) {
        bounds = *game;
    } else {
        return;
    }
    const auto current = state->outer_position;
    const int32_t wanted_x = int_setting(hooks.locks.settings, kPetMapXKey).value_or(current.x);
    const int32_t wanted_y = int_setting(hooks.locks.settings, kPetMapYKey).value_or(current.y);
    const platform::PhysicalPoint place{clamp_axis(wanted_x, bounds.x, bounds.width, state->outer_size.width),
                                        clamp_axis(wanted_y, bounds.y, bounds.height, state->outer_size.height)};
    if (place != current) (void)hooks.locks.host.move_window(kPetMapLabel, place);
}

}  // namespace

double pet_map_width(const config::Settings* settings) {
    return stored_extent(settings, kPetMapWidthKey, kPetMapMinWidth, kPetMapDefaultWidth);
}

double pet_map_height(const config::Settings* settings) {
    return stored_extent(settings, kPetMapHeightKey, kPetMapMinHeight, kPetMapDefaultHeight);
}

std::atomic<bool>& pet_map_page_ready() {
    static std::atomic<bool> ready{false};
    return ready;
}

void record_pet_map_drag_start(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(drag_mutex);
    drag_start = at;
}

std::optional<std::chrono::steady_clock::time_point> pet_map_drag_start() {
    std::lock_guard lock(drag_mutex);
    return drag_start;
}

Status set_pet_map_overlay_enabled(const PetMapHooks& hooks, bool enabled) {
    // Only enabling is refused; switching off still works while the maps are disabled.
    if (enabled && !maps_on(hooks)) return fail(std::string(kToolDisabled));
    auto* settings = hooks.locks.settings;
    if (!settings) return fail("no settings");
    (void)settings->set_setting(kPetMapEnabledKey, enabled ? "true" : "false");
    auto& host = hooks.locks.host;
    if (enabled) {
        if (auto created = create_pet_map_window(hooks); !created) return created;
        return host.evaluate_script(kPetMapLabel, kPetMapOpenScript);
    }
    if (host.has_window(kPetMapLabel)) {
        // Cleared before the window goes, so a pass cannot take the old page's readiness for that
        // of the next window. The pending drag is dropped too, since its place would otherwise be
        // read from a new window.
        pet_map_page_ready().store(false);
        {
            std::lock_guard lock(drag_mutex);
            drag_start.reset();
        }
        register_locked_overlay(hooks.locks, kPetMapLabel, false);
        (void)host.destroy_window(kPetMapLabel);  // gone already: nothing left to do
    }
    return {};
}

Status create_pet_map_window(const PetMapHooks& hooks) {
    if (!maps_on(hooks)) return fail(std::string(kToolDisabled));
    std::lock_guard lock(pet_map_creation_lock);
    auto& host = hooks.locks.host;
    if (host.has_window(kPetMapLabel)) return {};
    // The new window's page has not reported yet; until the flag is set again, pet_map_pass keeps
    // the window hidden.
    pet_map_page_ready().store(false);
    auto* settings = hooks.locks.settings;
    platform::WindowSpec spec{
        .label = std::string(kPetMapLabel),
        .page = std::string(kPetMapPage),
        .title = std::string(kPetMapTitle),
        .width = static_cast<int>(std::lround(pet_map_width(settings))),
        .height = static_cast<int>(std::lround(pet_map_height(settings))),
        .min_width = kPetMapMinWidth,
        .min_height = kPetMapMinHeight,
        .decorated = false,
        .keep_above = true,
        .resizable = true,
        .transparent = true,
        .skip_taskbar = true,
        .hidden = true,
        .focus_on_map = false,
    };
    if (auto created = host.create_window(spec); !created) return created;
    (void)set_overlay_ignore_mouse(host, kPetMapLabel, true);
    // The slot gets the stored lock, while the window itself starts out letting clicks through
    // even when unlocked; pet_map_pass corrects that.
    register_locked_overlay(hooks.locks, kPetMapLabel, settings && settings->flag(kPetMapLockedKey));
    watch_pet_map_events(hooks.locks);
    if (auto game = hooks.game_rect ? hooks.game_rect() : std::nullopt) {
        // Default place is 320 px in from the game's right edge and 60 px below its top: a game at
        // x 100 with width 1920 gives 1700. Summing in 64 bits keeps x plus width from overflowing
        // before the 320 is taken off.
        const int32_t x = int_setting(settings, kPetMapXKey)
                              .value_or(static_cast<int32_t>(int64_t{game->x} + int64_t{game->width} - 320));
        const int32_t y = int_setting(settings, kPetMapYKey).value_or(game->y + 60);
        (void)host.move_window(kPetMapLabel, {x, y});
    }
    return {};
}

void set_pet_map_locked(const LockHooks& hooks, bool locked, bool alt_held) {
    if (hooks.settings) (void)hooks.settings->set_setting(kPetMapLockedKey, locked ? "true" : "false");
    if (!hooks.host.has_window(kPetMapLabel)) return;
    // The slot records the lock itself, whereas click-through also depends on Alt: a locked map
    // with Alt held stays registered as locked but takes clicks.
    register_locked_overlay(hooks, kPetMapLabel, locked);
    (void)set_overlay_ignore_mouse(hooks.host, kPetMapLabel, locked && !alt_held);
    if (hooks.emit) hooks.emit(kPetMapLockEvent, locked ? "true" : "false");
}

void pet_map_window_event(const LockHooks& hooks, platform::WindowEvent event) {
    switch (event) {
        case platform::WindowEvent::Resized: {
            auto state = hooks.host.window_state(kPetMapLabel);
            // A zero size must not replace the stored one.
            if (!state || state->inner_size.width == 0 || state->inner_size.height == 0) return;
            const double scale = state->scale > 0 ? state->scale : 1.0;
            // Sizes are stored in logical units, as the window creation expects: 600 physical
            // pixels at scale 1.5 become 400.
            defer_geometry_setting(kPetMapWidthKey, geometry_number_text(state->inner_size.width / scale));
            defer_geometry_setting(kPetMapHeightKey, geometry_number_text(state->inner_size.height / scale));
            return;
        }
        case platform::WindowEvent::Destroyed:
            // Keeps the slot from staying marked as locked for a window that no longer exists.
            register_locked_overlay(hooks, kPetMapLabel, false);
            return;
        // Moves are not stored here because keep_on_monitor causes some itself; storing those
        // would overwrite the place the user chose with a clamped one. finish_drag stores the
        // place instead.
        case platform::WindowEvent::Moved:
        case platform::WindowEvent::CloseRequested:
            return;
    }
}

void emit_pet_map_position(const PetMapHooks& hooks, std::string_view payload_json) {
    if (hooks.locks.emit) hooks.locks.emit(kPetMapPositionEvent, payload_json);
}

// An enabled overlay counts as work even while hidden, since a pass has to notice when it may be
// shown. One that was switched off but is still visible also counts, so that a pass can hide it.
bool pet_map_idle(const PetMapHooks& hooks) {
    if (!maps_on(hooks)) return true;
    auto& host = hooks.locks.host;
    auto* settings = hooks.locks.settings;
    const auto shown = [&host](std::string_view label) {
        const auto visible = host.window_visible(label);
        return visible && *visible;
    };
    if (settings && settings->flag(kPetMapEnabledKey)) return false;
    return !shown(kPetsToolLabel) && !shown(kPetMapLabel);
}

void pet_map_pass(const PetMapHooks& hooks, PetMapTaskState& state) {
    if (!maps_on(hooks)) return;
    auto& host = hooks.locks.host;
    auto* settings = hooks.locks.settings;
    auto snapshot = [&] { return hooks.snapshot_json ? hooks.snapshot_json() : std::string("null"); };

    // The pets tool window's feed.
    if (auto visible = host.window_visible(kPetsToolLabel); visible && *visible) {
        auto text = snapshot();
        // An empty optional differs from any text, so the first snapshot after a reset is sent
        // even if the data has not changed. Resetting while the window is hidden is what makes it
        // get a fresh one when it returns.
        if (text != state.tool_text) {
            emit_pet_map_position(hooks, text);
            state.tool_text = std::move(text);
        }
    } else {
        state.tool_text.reset();
    }

    if (!settings || !settings->flag(kPetMapEnabledKey)) {
        state.overlay_text.reset();
        hide_if_visible(host);
        return;
    }
    if (auto created = create_pet_map_window(hooks); !created) {
        // Switching the setting off keeps later passes from retrying the creation each time.
        LOG_WARN(kPetMapTarget, "[PET_MAP] window creation failed: {}", created.error());
        (void)settings->set_setting(kPetMapEnabledKey, "false");
        return;
    }

    auto window = host.window_state(kPetMapLabel);
    if (window && window->native_id != 0) {
        const bool ignore = settings->flag(kPetMapLockedKey) && !(hooks.alt_held && hooks.alt_held());
        const auto passes = hooks.input_passes ? hooks.input_passes(window->native_id) : std::nullopt;
        // An unreadable state is taken as the opposite of the wanted one, which forces the change:
        // none with ignore true compares false to true and sets it.
        if (passes.value_or(!ignore) != ignore) (void)set_overlay_ignore_mouse(host, kPetMapLabel, ignore);
    }

    const auto game = hooks.game_rect ? hooks.game_rect() : std::nullopt;
    const bool front = hooks.game_or_own_foreground && hooks.game_or_own_foreground();
    if (!pet_map_page_ready().load() || !game || !front) {
        state.overlay_text.reset();
        hide_if_visible(host);
        return;
    }
    // The order matters: finish_drag stores the dropped place before keep_on_monitor reads it.
    // While the drag goes on the clamp is skipped, or it would pull the window back to its old
    // stored place under the user's hand.
    if (finish_drag(hooks)) keep_on_monitor(hooks, game);
    // Shown after the clamp, so the move is requested before the window appears. Unknown
    // visibility counts as hidden.
    if (auto visible = host.window_visible(kPetMapLabel); !visible || !*visible) {
        set_overlay_visible(host, kPetMapLabel, true);
    }
    auto text = snapshot();
    if (text != state.overlay_text) {
        emit_pet_map_position(hooks, text);
        state.overlay_text = std::move(text);
    }
}

void reset_pet_map_for_tests() {
    pet_map_page_ready().store(false);
    std::lock_guard lock(drag_mutex);
    drag_start.reset();
}

}  // namespace overlay
