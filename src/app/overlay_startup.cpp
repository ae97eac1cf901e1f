#include "app/overlay_startup.h"

#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "app/tool_commands.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/tool_windows.h"

namespace app {
namespace {

constexpr const char* kOverlayRestoreTarget = "movrix_dps_lib::overlay";

asio::awaitable<void> restore_overlays_task(AppHandle* app) {
    auto state = app->state<AppState>();
    if (!state || !state->settings) co_return;
    const auto assist = state->settings->get_setting("assist.enabled");
    const auto notify = state->settings->get_setting("notify.overlay");
    LOG_INFO(kOverlayRestoreTarget, "[OVERLAY_RESTORE] startup assist={} notify={}", assist.value_or(""),
             notify.value_or(""));
    apply_combat_assist_overlay(*app, assist == "true", std::nullopt, std::nullopt);
    // The notification overlay window comes with the overlay windows.
}

constexpr int kToolDockPeriodMs = 500;

asio::awaitable<void> tool_dock_task(AppHandle* app) {
    for (;;) {
        overlay::tool_dock_tick(tool_hooks(*app));
        co_await common::sleep_ms(kToolDockPeriodMs);
    }
}

}  // namespace

void run_pet_map_overlay_task(AppHandle&) {
    // The pet mini-map window is not built yet: nothing to keep in line.
}

void restore_overlays_at_startup(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(restore_overlays_task(&app));
}

void run_tool_dock_task(AppHandle& app) {
    app.runtime().spawn(tool_dock_task(&app));
}

void run_panel_tracker(AppHandle&) {
    // No panel windows exist yet, so there is nothing to follow.
}

}  // namespace app
