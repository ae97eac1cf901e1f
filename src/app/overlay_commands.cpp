#include "app/overlay_commands.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "overlay/activity_watcher.h"
#include "overlay/alt_click_listener.h"

namespace app {
namespace {

constexpr double kMaxExtent = 32767.0;

}  // namespace

overlay::LockHooks overlay_lock_hooks(AppHandle& app) {
    auto state = app.state<AppState>();
    overlay::LockHooks hooks{.host = app};
    hooks.settings = state ? state->settings.get() : nullptr;
    hooks.emit = [&app](std::string_view event, std::string_view payload) { app.emit(event, payload); };
    hooks.emit_to = [&app](std::string_view label, std::string_view event, std::string_view payload) {
        app.emit_to(label, event, payload);
    };
    // The started threads keep what they need; the hooks may go before them.
    hooks.start_alt_click_listener = [&app] { overlay::start_alt_click_listener(overlay_lock_hooks(app)); };
    hooks.start_activity_watcher = [&app] { (void)overlay::start_overlay_activity_watcher(app); };
    return hooks;
}

int32_t whole_window_extent(double value) {
    // Out of range, a double does not convert to an int, and X refuses a
    // size of 0 with an error that ends the program.
    if (!std::isfinite(value)) return value > 0 ? static_cast<int32_t>(kMaxExtent) : 1;
    return static_cast<int32_t>(std::clamp(std::round(value), 1.0, kMaxExtent));
}

Result<std::string> set_click_through_command(const CommandCall& call) {
    overlay::set_global_click_through(overlay_lock_hooks(call.app), call.args.get<bool>("enabled"));
    return std::string(kNullAnswer);
}

Result<std::string> set_tool_lock_command(const CommandCall& call) {
    auto done = overlay::set_tool_window_lock(overlay_lock_hooks(call.app), call.args.get<std::string>("kind"),
                                              call.args.get<bool>("locked"));
    if (!done) return fail(done.error());
    return std::string(kNullAnswer);
}

Result<std::string> set_discovery_faded_command(const CommandCall& call) {
    auto done = overlay::set_discovery_faded(overlay_lock_hooks(call.app), call.window_label, call.args.get<bool>("faded"));
    if (!done) return fail(done.error());
    return std::string(kNullAnswer);
}

// The three main-window commands answer null whatever happens: no window,
// or one the window manager would not move, changes nothing.
Result<std::string> resize_window_command(const CommandCall& call) {
    (void)call.app.resize_window_logical(kMainWindowLabel, whole_window_extent(call.args.get<double>("width")),
                                         whole_window_extent(call.args.get<double>("height")));
    return std::string(kNullAnswer);
}

Result<std::string> start_drag_command(const CommandCall& call) {
    (void)call.app.begin_move_drag(kMainWindowLabel);
    return std::string(kNullAnswer);
}

Result<std::string> start_resize_command(const CommandCall& call) {
    (void)call.app.begin_resize_drag(call.window_label);
    return std::string(kNullAnswer);
}

}  // namespace app
