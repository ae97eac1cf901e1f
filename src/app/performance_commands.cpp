/*
 * Connects the program's state to the performance-profile code in `publish`. The command computes
 * the profile afresh from the settings and answers it serialised, without applying it. Applying
 * gathers the settings, the last applied profile and the windows, store and events it may act on,
 * and hands them over in one call. The start-up call and the repeating task share that path, and
 * with it the one `LastAppliedProfile` held by the app.
 */
#include "overlay/tool_windows.h"
#include "app/performance_commands.h"

#include "app/app_handle.h"
#include "app/ui_tick_wiring.h"
#include "assist/combat_assist.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "publish/performance_profile.h"
#include "publish/profile_apply.h"
#include "store/data_storage.h"

namespace app {
namespace {

// The window shell as the apply sees it.
class ShellWindows final : public publish::WindowControl {
public:
    explicit ShellWindows(AppHandle& app) : app_(app) {}
    std::vector<std::string> window_labels() override { return app_.window_labels(); }
    bool destroy_window(std::string_view label) override { return app_.destroy_window(label); }

private:
    AppHandle& app_;
};

asio::awaitable<void> performance_profile_task(AppHandle* app) {
    for (;;) {
        co_await sleep_to_shared_point();  // every 500 ms, with the tick
        apply_performance_profile(*app);
    }
}

}  // namespace

Result<std::string> get_performance_profile_command(const CommandCall& call) {
    auto settings = call.app.state<config::Settings>();
    if (!settings) return fail(argument_error(call.command, "state", "state not managed"));
    return publish::serialize_performance_profile(publish::compute_performance_profile(*settings));
}

void apply_performance_profile(AppHandle& app) {
    auto settings = app.state<config::Settings>();
    auto last = app.state<publish::LastAppliedProfile>();
    // Settings and the last applied profile are required; a missing store is not, and goes on as a
    // null pointer.
    if (!settings || !last) return;
    auto store = app.state<store::StoreLock>();
    ShellWindows windows(app);
    // These targets borrow: `windows` is a local, and the shared pointers above hold the settings
    // and store only until this function returns, so nothing may keep the targets longer.
    publish::ProfileTargets targets{
        .settings = *settings,
        .store = store.get(),
        .assist = &assist::combat_assist_state(),
        .windows = &windows,
        .forget_tool_window = [](std::string_view kind) { overlay::forget_tool_window(kind); },
        .emit = [&app](std::string_view event, std::string_view payload) { app.emit(event, payload); },
    };
    publish::apply_performance_profile(*last, targets);
}

void run_performance_profile_loop(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(performance_profile_task(&app));
}

void start_performance_profile(AppHandle& app) {
    apply_performance_profile(app);
    run_performance_profile_loop(app);
}

}  // namespace app
