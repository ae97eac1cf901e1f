#include "app/overlay_startup.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "app/pet_map_commands.h"
#include "app/tool_commands.h"
#include "app/ui_tick_wiring.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/assist_panels.h"
#include "overlay/tool_windows.h"

namespace app {
namespace {

constexpr const char* kOverlayStartupLog = "movrix_dps_lib::overlay";

asio::awaitable<void> restore_overlays_task(AppHandle* app) {
    auto state = app->state<AppState>();
    if (!state || !state->settings) co_return;
    const bool assist = state->settings->flag("assist.enabled");
    const bool notify = state->settings->flag("notify.overlay");
    LOG_INFO(kOverlayStartupLog, "[OVERLAY_RESTORE] startup assist={} notify={}", assist, notify);
    apply_combat_assist_overlay(*app, assist, std::nullopt, std::nullopt);
    // An overlay switched off is left as it is: nothing to close at start.
    if (notify) overlay::set_notify_overlay(assist_hooks(*app), true);
}

constexpr std::string_view kDockLabel = "tool_dock";

asio::awaitable<void> tool_dock_task(AppHandle* app) {
    std::optional<std::string> sent;  // the status the dock page was last sent
    for (;;) {
        overlay::tool_dock_tick(tool_hooks(*app));
        // The dock page asks once when it loads, then hears of changes only.
        if (app->has_window(kDockLabel)) {
            auto status = tool_panel_status_json(*app);
            if (status != sent) {
                app->emit_to(kDockLabel, "tool-panel-status", status);
                sent = std::move(status);
            }
        } else {
            sent.reset();
        }
        co_await sleep_to_shared_point();  // every 500 ms, with the tick
    }
}

}  // namespace

void run_pet_map_overlay_task(AppHandle& app) { start_pet_map_task(app); }

void restore_overlays_at_startup(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(restore_overlays_task(&app));
}

void run_tool_dock_task(AppHandle& app) {
    app.runtime().spawn(tool_dock_task(&app));
}

struct PanelTracker {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool done = false;
    bool woken = false;  // a panel window was made
};

namespace {

std::mutex& trackers_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<const AppHandle*, std::shared_ptr<PanelTracker>>& trackers() {
    static std::map<const AppHandle*, std::shared_ptr<PanelTracker>> registered;
    return registered;
}

void wake_panel_trackers() {
    std::vector<std::shared_ptr<PanelTracker>> all;
    {
        std::lock_guard lock(trackers_mutex());
        for (const auto& [app, tracker] : trackers()) all.push_back(tracker);
    }
    for (const auto& tracker : all) {
        std::lock_guard lock(tracker->mutex);
        tracker->woken = true;
        tracker->changed.notify_all();
    }
}

}  // namespace

std::shared_ptr<PanelTracker> register_panel_tracker(AppHandle& app) {
    auto tracker = std::make_shared<PanelTracker>();
    overlay::set_assist_watcher_waker(wake_panel_trackers);
    std::lock_guard lock(trackers_mutex());
    trackers()[&app] = tracker;
    return tracker;
}

void run_panel_tracker(AppHandle& app, std::shared_ptr<PanelTracker> tracker) {
    // The program's state lives as long as the process; a handle without
    // windows (tests) drops it, and the watcher ends with it.
    std::weak_ptr<AppState> state = app.state<AppState>();
    {
        // A cycle runs under the tracker's lock, so a stop waits for it.
        std::unique_lock lock(tracker->mutex);
        auto period = overlay::kAssistWatcherPeriod;
        bool waiting = false;  // for a panel window: nothing to poll for until one is made
        for (;;) {
            if (waiting) {
                tracker->changed.wait(lock, [&] { return tracker->stop || tracker->woken; });
            } else {
                tracker->changed.wait_for(lock, period, [&] { return tracker->stop; });
            }
            if (tracker->stop || state.expired()) break;
            tracker->woken = false;
            const auto hooks = assist_hooks(app);
            const bool busy = overlay::assist_watcher_cycle(hooks);
            period = busy ? overlay::kAssistWatcherPeriod : overlay::kAssistWatcherIdlePeriod;
            waiting = !busy && !overlay::assist_watcher_has_work(hooks);
        }
        tracker->done = true;
    }
    tracker->changed.notify_all();
    std::lock_guard lock(trackers_mutex());
    auto it = trackers().find(&app);
    if (it != trackers().end() && it->second == tracker) trackers().erase(it);
}

void stop_panel_tracker(AppHandle& app) {
    std::shared_ptr<PanelTracker> tracker;
    {
        std::lock_guard lock(trackers_mutex());
        auto it = trackers().find(&app);
        if (it == trackers().end()) return;
        tracker = it->second;
        trackers().erase(it);
    }
    std::unique_lock lock(tracker->mutex);
    tracker->stop = true;
    tracker->changed.notify_all();
    tracker->changed.wait(lock, [&] { return tracker->done; });
}

}  // namespace app
