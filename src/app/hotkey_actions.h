#pragma once
// What the hotkeys, the dock and the tray do to the meter window.

namespace app {

class AppHandle;

// Records whether the user wants the meter hidden and shows or hides the
// main window accordingly.
void set_meter_hidden(AppHandle& app, bool hidden);

}  // namespace app
