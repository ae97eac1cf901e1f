#include "shell/run_app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>

#include "app/app_config.h"
#include "app/checklist_saves.h"
#include "app/fight_save_wiring.h"
#include "app/program_start.h"
#include "app/settings_commands.h"
#include "app/startup_files.h"
#include "logging/logger.h"
#include "shell/app_recovery.h"
#include "shell/main_window_placement.h"
#include "shell/message_box.h"
#include "shell/single_instance.h"
#include "shell/tray_menu.h"
#include "shell/update_dialog_window.h"
#include "shell/window_shell.h"

namespace shell {
namespace {

constexpr const char* kRunAppLog = "shell::run_app";

void report_guard_failure(const std::string& error) {
    show_error_box("movrix DPS", "Cannot start DPS meter safely: " + error);
}

// SIGTERM and SIGINT end the event loop as the quit command does, so the
// steps after it (the checklist's last save) still run.
gboolean on_exit_signal(gpointer shell) {
    static_cast<GtkShell*>(shell)->exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_app(const SetupHook& setup) {
    auto folder = instance_folder();
    if (!folder) {
        report_guard_failure(folder.error());
        return 0;
    }
    auto guard = acquire_single_instance(*folder);
    if (!guard) {
        report_guard_failure(guard.error());
        return 0;
    }
    if (!*guard) return 0;  // the running instance shows its window instead

    logging::init_logging({std::string(app::kAppVersion), app::kBuildUnixSeconds});
    if (!init_gtk()) {
        std::fprintf(stderr, "movrix DPS meter: cannot open the X11 display \"%s\".\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    int code = 0;
    {
        // The setup step uses the same folder (GtkShell::data_folder).
        GtkShell shell(app::choose_data_folder());
        shell.manage<Instance>(std::shared_ptr<Instance>(std::move(*guard)));
        install_update_dialog_window(shell);
        auto opened = shell.open_window(WindowSpec{
            .label = std::string(app::kMainWindowLabel),
            .page = std::string(app::kMainWindowPage),
            .title = std::string(app::kProductName),
            .width = app::kMainWindowWidth,
            .height = app::kMainWindowHeight,
            .min_width = app::kMainWindowMinWidth,
            .min_height = app::kMainWindowMinHeight,
            // The meter page draws its own bar and grip.
            .decorated = false,
        });
        if (!opened) {
            LOG_ERROR(kRunAppLog, "main window: {}", opened.error());
            return 1;
        }
        // Caught from before the start-up steps: a signal sent once they are
        // done (or while they run) ends the loop as soon as it starts, and
        // the steps after it still run; caught only after them, a signal in
        // between ended the program with nothing saved.
        const guint on_term = g_unix_signal_add(SIGTERM, on_exit_signal, &shell);
        const guint on_interrupt = g_unix_signal_add(SIGINT, on_exit_signal, &shell);
        const auto stop_catching = [&] {
            g_source_remove(on_term);
            g_source_remove(on_interrupt);
        };
        if (setup) {
            if (auto done = setup(shell); !done) {
                LOG_ERROR(kRunAppLog, "start-up failed: {}", done.error());
                stop_catching();
                stop_restore_listener(shell);
                return 1;
            }
        }
        code = shell.run();
        stop_catching();
        // The fights not yet saved get their last pass on the writer thread
        // while the settings get theirs: about a second for both at most.
        app::LastFightSaves last_fights(shell, true);
        app::save_checklist_at_exit(shell);
        (void)app::save_settings_at_exit(shell);  // logs what it could not write
        (void)last_fights.finish();               // logs each fight left unwritten
        stop_restore_listener(shell);
    }
    return code;
}

app::WindowSteps startup_steps() {
    app::WindowSteps steps;
    steps.build_tray_menu = build_tray_menu;
    steps.start_restore_listener = start_restore_listener;
    steps.place_main_window = place_main_window;
    return steps;
}

}  // namespace shell
