#pragma once
// What the hotkeys, the dock and the tray do to the meter window, and the
// hotkeys the program starts with.

#include <atomic>
#include <memory>

namespace config {
class Settings;
}
namespace platform {
struct HotkeyBindings;
}

namespace app {

class AppHandle;

// Records whether the user wants the meter hidden and shows or hides the
// main window accordingly.
void set_meter_hidden(AppHandle& app, bool hidden);

// The seven bindings from the stored hotkey texts: an absent setting takes
// its default text; a text that gives no binding leaves the action unbound,
// except toggle, pause and lock, which fall back to Ctrl+T, Ctrl+Q, Ctrl+L.
platform::HotkeyBindings startup_hotkey_bindings(const config::Settings& settings);

// Body of the hotkey thread: registers the published bindings with the
// system and runs the actions. `running` is set by the starter and cleared
// when the thread ends.
void run_hotkey_thread(AppHandle& app, std::shared_ptr<std::atomic<bool>> running);

}  // namespace app
