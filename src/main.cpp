// Program entry: refuses to start without an X11 display, since window
// queries, hotkeys and click-through need one.
#include <cstdio>
#include <cstdlib>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/capture_startup.h"
#include "app/obs_commands.h"
#include "app/performance_commands.h"
#include "app/setup.h"
#include "app/ui_tick.h"
#include "config/settings.h"
#include "services/server_clock.h"
#include "shell/app_recovery.h"
#include "shell/main_window_placement.h"
#include "shell/run_app.h"
#include "shell/tray_menu.h"
#include "shell/window_shell.h"

int main() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr,
                     "movrix DPS meter %.*s needs an X11 display: DISPLAY is not set. "
                     "Start it from a desktop session (X11 or XWayland).\n",
                     static_cast<int>(app::kAppVersion.size()), app::kAppVersion.data());
        return 1;
    }
    return shell::run_app([](app::AppHandle& app) -> Status {
        app::SetupOptions options;
        if (const shell::GtkShell* shell = shell::gtk_shell(app)) options.data_folder = shell->data_folder();
        auto started = app::setup_app(app, options);
        if (!started) return fail(started.error());
        app::start_obs_source_at_startup(*started->state);
        if (auto tray = shell::build_tray_menu(app, std::nullopt); !tray) return tray;
        if (auto listener = shell::start_restore_listener(app); !listener) return listener;
        const auto& settings = *started->state->settings;
        services::run_clock_sync(app.runtime(), settings.get_setting(config::kServiceBaseUrlKey).value_or(""));
        shell::place_main_window(app, std::nullopt, std::nullopt);
        app::start_capture_pipeline(app, *started);
        app::start_ui_tick_loop(app);
        app::start_performance_profile(app);
        return {};
    });
}
