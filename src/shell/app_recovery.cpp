/*
 * Brings the main window back on request, either from the tray menu or from a listener thread that
 * blocks on the single-instance guard's restore channel. Both paths meet in restore_main_window,
 * which posts the GTK work to the main thread. The guard must be managed before the listener
 * starts, and the listener must be stopped while the app still exists, since its thread holds a
 * reference to it.
 */
#include "shell/app_recovery.h"

#include <thread>

#include <gtk/gtk.h>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "common/thread_name.h"
#include "app/hotkey_actions.h"
#include "logging/logger.h"
#include "shell/single_instance.h"
#include "shell/window_shell.h"

namespace shell {
namespace {

struct RestoreListener {
    std::shared_ptr<RestoreChannel> channel;
    std::thread thread;
};

}  // namespace

void restore_main_window(app::AppHandle& app) {
    app::set_meter_hidden(app, false);
    if (GtkShell* shell = gtk_shell(app)) {
        shell->post_main([shell] {
            // The window is looked up when the posted work runs, as it may not exist by then.
            GtkWindow* window = shell->window(app::kMainWindowLabel);
            if (window == nullptr) return;
            gtk_window_set_skip_taskbar_hint(window, FALSE);
            gtk_window_deiconify(window);
            gtk_widget_show(GTK_WIDGET(window));
            gtk_window_present(window);
            shell->emit("force-resize", "null");
        });
    }
    LOG_INFO("app_recovery", "[APP_RECOVERY] main window requested explicitly");
}

void run_restore_listener(app::AppHandle& app, std::shared_ptr<RestoreChannel> channel) {
    while (channel->wait_restore_request()) restore_main_window(app);
}

Status start_restore_listener(app::AppHandle& app) {
    auto instance = app.state<Instance>();
    if (!instance) return fail("the single-instance guard is not managed");
    auto listener = std::make_shared<RestoreListener>();
    listener->channel = instance->restore_channel();
    try {
        listener->thread = std::thread([&app, channel = listener->channel] {
            common::set_thread_name("restore-listen");
            run_restore_listener(app, channel);
        });
    } catch (const std::system_error& error) {
        return fail(std::string("restore listener: ") + error.what());
    }
    // Managed only once the thread runs, so after a failed start stop_restore_listener finds
    // nothing to join.
    app.manage<RestoreListener>(listener);
    return {};
}

void stop_restore_listener(app::AppHandle& app) {
    auto listener = app.state<RestoreListener>();
    if (!listener || !listener->thread.joinable()) return;
    // The shutdown comes first to end the wait; otherwise the join could block forever. A second
    // call returns early because the thread is no longer joinable.
    listener->channel->shut_down();
    listener->thread.join();
}

void on_tray_menu_event(app::AppHandle& app, std::string_view item_id) {
    if (item_id == "restore-meter") {
        restore_main_window(app);
    } else if (item_id == "quit-meter") {
        app.exit(0);
    }
}

}  // namespace shell
