#pragma once
// The meter activity watcher: while the meter is locked it keeps window
// "main" letting mouse input pass (unless Alt is held) and tells the meter
// page when the pointer moves over it, every 80 ms.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/window_host.h"
#include "platform/x_desktop.h"

namespace overlay {

inline constexpr std::string_view kNoteActivityScript = "window._dpsApp?.noteActivity()";
inline constexpr std::chrono::milliseconds kActivityCycle{80};

// The state of one watcher; `cycle` is one pass after its sleep.
class ActivityWatcher {
public:
    ActivityWatcher(platform::WindowHost& host, platform::PointerSource& pointer, const std::atomic<bool>& lock_flag)
        : host_(host), pointer_(pointer), lock_flag_(lock_flag) {}

    void cycle();
    // Whether the watcher last made "main" let mouse input pass.
    bool applied() const { return applied_; }
    // Whether a cycle now would do nothing until the lock is switched on.
    bool idle() const { return !lock_flag_.load() && !applied_; }

private:
    void apply(bool note);

    platform::WindowHost& host_;
    platform::PointerSource& pointer_;
    const std::atomic<bool>& lock_flag_;
    bool applied_ = false;
    platform::PhysicalPoint last_;
    bool have_last_ = false;
};

// The thread body: a cycle every 80 ms on its own X connection, until
// stop_overlay_activity_watcher.
void run_overlay_activity_watcher(platform::WindowHost& host, const std::atomic<bool>& stop);

// Starts the watcher thread for `host` (with the global lock flag); a second
// call while one runs does nothing. False when the thread cannot start.
bool start_overlay_activity_watcher(platform::WindowHost& host);
// Stops and joins the watcher thread of `host`, if it runs: the host is
// going away.
void stop_overlay_activity_watcher(platform::WindowHost& host);

}  // namespace overlay
