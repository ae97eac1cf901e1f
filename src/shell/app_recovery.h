#pragma once
// Bringing the meter window back: asked for by a second start of the
// program, the tray icon and the tray menu.

#include <memory>
#include <string_view>

#include "common/result.h"

namespace app {
class AppHandle;
}

namespace shell {

class RestoreChannel;

// Shows, un-minimises, re-adds to the taskbar and focuses the main window,
// then emits "force-resize"; never moves it. Any thread.
void restore_main_window(app::AppHandle& app);

// Thread body: restores the main window for every restore request until
// waiting on the channel fails.
void run_restore_listener(app::AppHandle& app, std::shared_ptr<RestoreChannel> channel);

// Starts the listener thread on the restore channel of the guard held in the
// handle's managed state. The thread is stopped and joined by
// stop_restore_listener (before the handle goes away).
Status start_restore_listener(app::AppHandle& app);
void stop_restore_listener(app::AppHandle& app);

// Tray menu items: "restore-meter" restores, "quit-meter" ends the program
// with exit code 0; other ids are ignored.
void on_tray_menu_event(app::AppHandle& app, std::string_view item_id);

}  // namespace shell
