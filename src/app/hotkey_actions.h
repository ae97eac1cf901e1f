#pragma once
// What the hotkeys, the dock and the tray do to the meter window, and the
// hotkeys the program starts with.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/command_table.h"
#include "platform/hotkeys.h"

namespace config {
class Settings;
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

// The texts `set_hotkeys` takes; an absent optional one is read from the
// settings, then from its default.
struct HotkeyTexts {
    std::string reload;
    std::string toggle;
    std::string pause;
    std::optional<std::string> lock;
    std::optional<std::string> copy_dps;
    std::optional<std::string> minimap_toggle;
    std::optional<std::string> minimap_lock;
};

// Publishes the bindings of the texts and waits up to `wait` for the hotkey
// thread's registration of them (or of a newer set); seven false when it
// does not answer in time. Only lock falls back (to Ctrl+L); an empty or
// invalid text unbinds the others.
platform::HotkeyRegistration rebind_hotkeys(const config::Settings& settings, const HotkeyTexts& texts,
                                            std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// {"reload":…,"toggle":…,…,"minimap_toggle":…} in the bindings' order.
std::string hotkey_registration_json(const platform::HotkeyRegistration& registration);

Result<std::string> set_hotkeys_command(const CommandCall& call);

// The hotkey actions, numbered as the bindings (1 reload … 7 mini-map
// show/hide); any other number does nothing.
void run_hotkey_action(AppHandle& app, int action);

// Body of the hotkey thread: registers the published bindings with the
// system and runs the actions. `running` is set by the starter and cleared
// when the thread ends.
void run_hotkey_thread(AppHandle& app, std::shared_ptr<std::atomic<bool>> running);

// Set to end the hotkey thread (tests), then platform::wake_hotkey_loop().
std::atomic<bool>& hotkey_thread_stop();

}  // namespace app
