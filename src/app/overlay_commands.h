#pragma once
// Commands of the overlay locks and the main window: the meter's lock, the
// tool locks, fading of the discovery overlays, and the meter window's size,
// move and resize with the mouse.

#include "app/command_table.h"
#include "overlay/overlay_locks.h"

namespace app {

class AppHandle;

// The lock operations' view of the program: its windows, settings and
// events, and the threads the first lock changes start.
overlay::LockHooks overlay_lock_hooks(AppHandle& app);

// A page's size for window "main" in whole logical pixels, 1 to 32767.
int32_t whole_window_extent(double value);

Result<std::string> set_click_through_command(const CommandCall& call);
Result<std::string> set_tool_lock_command(const CommandCall& call);
Result<std::string> set_discovery_faded_command(const CommandCall& call);
Result<std::string> resize_window_command(const CommandCall& call);
Result<std::string> start_drag_command(const CommandCall& call);
Result<std::string> start_resize_command(const CommandCall& call);

}  // namespace app
