/*
 * Tracks which overlay windows are locked or faded, and turns that into two outputs per window: a
 * flag in the lockable-overlay table and the native click-through switch. The per-tool lock lives
 * in the settings, the fade in a process-wide set, and both setters read the other's state so that
 * neither undoes it. The meter's global lock is a separate atomic flag with a condition variable,
 * and setting it leaves the native switch to the activity watcher. Background work starts lazily
 * through the hooks.
 */
#include "overlay/overlay_locks.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_window.h"
#include "overlay/tool_kinds.h"
#include "platform/locked_overlays.h"

namespace overlay {
namespace {

// The transparent comparator lets a string_view be looked up without building a string first.
struct FadedKinds {
    std::mutex mutex;
    std::set<std::string, std::less<>> kinds;
};

FadedKinds& faded_kinds() {
    static FadedKinds faded;
    return faded;
}

std::atomic<bool> g_listener_started{false};
std::atomic<bool> g_watcher_started{false};

// The exchange lets exactly one of several concurrent callers run the hook. An empty hook still
// uses up the single start.
void start_once(std::atomic<bool>& started, const std::function<void()>& start) {
    if (started.exchange(true)) return;
    if (start) start();
}

}  // namespace

std::atomic<bool>& global_click_through() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

struct ClickThroughSignal {
    std::mutex mutex;
    std::condition_variable changed;
};

ClickThroughSignal& click_through_signal() {
    static auto* signal = new ClickThroughSignal;  // outlives static destruction
    return *signal;
}

}  // namespace

// Store the flag before calling this. Taking and releasing the mutex closes the gap between a
// waiter's test of the flag and its sleep; without it a notification could land in that gap and be
// lost.
void note_global_click_through_changed() {
    auto& signal = click_through_signal();
    { std::lock_guard lock(signal.mutex); }
    signal.changed.notify_all();
}

void wait_for_global_click_through(const std::atomic<bool>& stop) {
    auto& signal = click_through_signal();
    std::unique_lock lock(signal.mutex);
    signal.changed.wait(lock, [&stop] { return stop.load() || global_click_through().load(); });
}

bool discovery_faded(std::string_view kind) {
    auto& faded = faded_kinds();
    std::lock_guard lock(faded.mutex);
    return faded.kinds.find(kind) != faded.kinds.end();
}

void register_locked_overlay(const LockHooks& hooks, std::string_view label, bool locked) {
    const auto slot = platform::locked_overlay_slot(label);
    if (!slot) return;
    auto& entry = platform::locked_overlay_slots()[*slot];
    // An unlock must not depend on the posted step, which may run later or not at all when the
    // window is gone.
    if (!locked) entry.locked.store(false);
    start_once(g_listener_started, hooks.start_alt_click_listener);
    (void)hooks.host.with_window(label, [&entry, locked](platform::NativeWindow& window) {
        const uint64_t id = window.native_id();
        if (id == 0) return;
        // The id goes in before the flag, so a reader that sees the flag set here also finds the
        // window it belongs to.
        entry.window.store(id);
        entry.locked.store(locked);
        platform::note_locked_overlays_changed();  // a lock lands on the event loop, later
    });
    // Announces the immediate unlock above, even if the posted step never runs.
    platform::note_locked_overlays_changed();
}

void set_global_click_through(const LockHooks& hooks, bool enabled) {
    global_click_through().store(enabled);
    note_global_click_through_changed();
    if (hooks.host.has_window(kMainWindowLabel)) register_locked_overlay(hooks, kMainWindowLabel, enabled);
    LOG_INFO(kLockTarget, "[LOCK] click-through {}", enabled ? "on" : "off");
    start_once(g_watcher_started, hooks.start_activity_watcher);
}

Status set_tool_window_lock(const LockHooks& hooks, std::string_view kind, bool locked) {
    if (!is_lockable_tool_kind(kind)) return fail(std::string(kNotLockable));
    if (hooks.settings != nullptr) {
        (void)hooks.settings->set_setting("tools." + std::string(kind) + ".locked", locked ? "true" : "false");
    }
    auto label = tool_window_label(kind);
    if (!label) return fail(label.error());
    if (!hooks.host.has_window(*label)) return {};
    const bool faded = discovery_faded(kind);
    // Slot flag is locked and not faded; click-through is locked or faded. A locked, faded window
    // thus gets false and true, and unlocking it leaves false and true, because the fade alone
    // still lets clicks pass.
    if (locked) {
        register_locked_overlay(hooks, *label, !faded);
        (void)set_overlay_ignore_mouse(hooks.host, *label, true);
    } else {
        register_locked_overlay(hooks, *label, false);
        (void)set_overlay_ignore_mouse(hooks.host, *label, faded);
    }
    if (hooks.emit) hooks.emit(kToolLockEvent, locked ? "true" : "false");
    return {};
}

void forget_discovery_faded(std::string_view kind) {
    auto& faded = faded_kinds();
    std::lock_guard lock(faded.mutex);
    // Erases through an iterator because std::set has no erase by string_view key before C++23.
    if (auto it = faded.kinds.find(kind); it != faded.kinds.end()) faded.kinds.erase(it);
}

Status set_discovery_faded(const LockHooks& hooks, std::string_view window_label, bool faded) {
    if (window_label != "tool_merchant" && window_label != "tool_cubes") return fail(std::string(kNotFadable));
    // Drops the five characters of "tool_": "tool_merchant" becomes "merchant", the form used in
    // the set and in the setting key.
    const std::string kind(window_label.substr(5));
    {
        auto& set = faded_kinds();
        std::lock_guard lock(set.mutex);
        if (faded) {
            set.kinds.insert(kind);
        } else {
            set.kinds.erase(kind);
        }
    }
    const bool locked =
        hooks.settings != nullptr && hooks.settings->get_setting("tools." + kind + ".locked") == "true";
    register_locked_overlay(hooks, window_label, locked && !faded);
    return set_overlay_ignore_mouse(hooks.host, window_label, faded || locked);
}

void reset_overlay_locks_for_tests() {
    global_click_through().store(false);
    note_global_click_through_changed();
    g_listener_started.store(false);
    g_watcher_started.store(false);
    {
        auto& set = faded_kinds();
        std::lock_guard lock(set.mutex);
        set.kinds.clear();
    }
    for (auto& slot : platform::locked_overlay_slots()) {
        slot.window.store(0);
        slot.locked.store(false);
    }
    platform::note_locked_overlays_changed();
}

}  // namespace overlay
