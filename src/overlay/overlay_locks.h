#pragma once
// Overlay locks: a locked overlay lets mouse input pass to the game below.
// The lockable-overlay table (platform/locked_overlays.h), the global lock
// of the meter window, the tool-window locks and the fading of the two
// discovery overlays. The settings, the events and the threads this starts
// come from the caller (app/ fills them in).

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/window_host.h"

namespace config {
class Settings;
}

namespace overlay {

inline constexpr const char* kLockTarget = "movrix_dps_lib";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kToolLockEvent = "tool-lock";
inline constexpr std::string_view kNotLockable = "Window does not support locking";
inline constexpr std::string_view kNotFadable = "Only discovery overlays support fading";

struct LockHooks {
    platform::WindowHost& host;
    config::Settings* settings = nullptr;
    // Sends an event with a JSON payload to every page.
    std::function<void(std::string_view event, std::string_view payload_json)> emit;
    // Sends an event to the page of one window.
    std::function<void(std::string_view label, std::string_view event, std::string_view payload_json)> emit_to;
    // Started once per process: by the first registration of a lockable
    // window, and by the first change of the global lock.
    std::function<void()> start_alt_click_listener;
    std::function<void()> start_activity_watcher;
};

// The last value given to set_global_click_through (false at start).
std::atomic<bool>& global_click_through();
// Wakes the waits below; called after every change of the flag, and after a
// stop flag of a waiting thread is set.
void note_global_click_through_changed();
// Until the global flag is on or `stop` is set: the meter activity watcher
// waits here while the lock is off and there is nothing to undo.
void wait_for_global_click_through(const std::atomic<bool>& stop);

// Records the window of a lockable label in its slot: an unlock clears the
// slot's flag at once, the window's id and the flag are stored by a step on
// the event-loop thread. Any other label: nothing happens.
void register_locked_overlay(const LockHooks& hooks, std::string_view label, bool locked);

// The meter's lock: stores the flag, registers "main" when it is open and
// starts the activity watcher, which makes "main" follow the flag.
void set_global_click_through(const LockHooks& hooks, bool enabled);

// Stores "tools.<kind>.locked" and, when the window is open, applies the
// lock and sends "tool-lock". "Window does not support locking" for a kind
// that has no lock; nothing is written then.
Status set_tool_window_lock(const LockHooks& hooks, std::string_view kind, bool locked);

// Fades or unfades the discovery overlay of `window_label` ("tool_merchant"
// or "tool_cubes"): a faded one always lets mouse input pass and is never
// unlocked by Alt.
Status set_discovery_faded(const LockHooks& hooks, std::string_view window_label, bool faded);

// Whether the discovery overlay of the kind is faded.
bool discovery_faded(std::string_view kind);
// Drops the kind's fade (its window was destroyed).
void forget_discovery_faded(std::string_view kind);

// Process-wide state back to its start (tests only).
void reset_overlay_locks_for_tests();

}  // namespace overlay
