/*
 * Polls the pointer while the global click-through flag is on, keeping the main window letting the
 * mouse through, lifting that while Alt is held and telling the page when the pointer moves over
 * it. Each cycle compares flag, Alt and pointer with what was applied last, so the mouse setting
 * is sent only when it flips. With the flag off and nothing applied, the thread blocks instead of
 * polling. Start and stop share one process-wide record under its mutex, and the thread uses the
 * host by reference, so it must be stopped before the host ends.
 */
#include "overlay/activity_watcher.h"

#include <mutex>
#include <string>
#include <thread>

#include "common/thread_name.h"
#include "logging/logger.h"
#include "overlay/overlay_locks.h"
#include "overlay/overlay_window.h"

namespace overlay {

// Sends the value already in applied_, so a caller sets that first. The script runs only when the
// window goes back to taking input.
void ActivityWatcher::apply(bool note) {
    if (!host_.has_window(kMainWindowLabel)) return;
    (void)set_overlay_ignore_mouse(host_, kMainWindowLabel, applied_);
    if (note && !applied_) (void)host_.evaluate_script(kMainWindowLabel, kNoteActivityScript);
}

void ActivityWatcher::cycle() {
    const bool locked = lock_flag_.load();
    if (!locked) {
        if (applied_) {
            applied_ = false;
            apply(false);
        }
        return;
    }
    // last_ stays as it was during Alt, so a move made meanwhile is noticed in the first cycle
    // after the release.
    if (pointer_.alt_held()) {
        if (applied_) {
            applied_ = false;
            apply(true);
        }
        return;
    }
    const auto position = pointer_.pointer();
    if (!position || (have_last_ && *position == last_)) {
        if (!applied_) {
            applied_ = true;
            apply(true);
        }
        return;
    }
    // The window questions are asked only when the pointer moved.
    if (auto state = host_.window_state(kMainWindowLabel); state && state->visible) {
        const platform::WindowRect area{state->outer_position.x, state->outer_position.y, state->outer_size.width,
                                        state->outer_size.height};
        if (area.contains(*position)) (void)host_.evaluate_script(kMainWindowLabel, kNoteActivityScript);
    }
    last_ = *position;
    have_last_ = true;
    if (!applied_) {
        applied_ = true;
        apply(true);
    }
}

void run_overlay_activity_watcher(platform::WindowHost& host, const std::atomic<bool>& stop) {
    platform::XDesktop desktop;
    ActivityWatcher watcher(host, desktop, global_click_through());
    common::set_thread_name("activity-watch");
    while (!stop.load()) {
        // Unlocked with nothing to undo, a cycle would do nothing: wait for
        // the lock instead of waking every 80 ms.
        if (watcher.idle()) {
            wait_for_global_click_through(stop);
            continue;
        }
        std::this_thread::sleep_for(kActivityCycle);
        if (stop.load()) break;
        watcher.cycle();
    }
}

namespace {

struct WatcherThread {
    std::mutex mutex;
    platform::WindowHost* host = nullptr;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

WatcherThread& watcher_thread() {
    static WatcherThread* running = new WatcherThread;  // outlives static destruction
    return *running;
}

}  // namespace

bool start_overlay_activity_watcher(platform::WindowHost& host) {
    auto& running = watcher_thread();
    std::lock_guard lock(running.mutex);
    if (running.thread.joinable()) return true;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda owns a share of the stop flag; host and stop are recorded only once the
        // thread exists, so a failed start leaves the record as it was.
        running.thread = std::thread([&host, stop] { run_overlay_activity_watcher(host, *stop); });
    } catch (const std::system_error& e) {
        LOG_WARN(kLockTarget, "[LOCK] meter activity watcher not started: {}", e.what());
        return false;
    }
    running.host = &host;
    running.stop = std::move(stop);
    return true;
}

void stop_overlay_activity_watcher(platform::WindowHost& host) {
    auto& running = watcher_thread();
    std::thread thread;
    {
        std::lock_guard lock(running.mutex);
        if (running.host != &host || !running.thread.joinable()) return;
        running.stop->store(true);
        // The flag is stored before this wake, so a watcher blocked on the lock finds it set.
        note_global_click_through_changed();
        // Moved out so the join runs without the mutex, and a later start finds no joinable
        // thread.
        thread = std::move(running.thread);
        running.host = nullptr;
    }
    thread.join();
}

}  // namespace overlay
