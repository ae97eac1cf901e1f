#pragma once
// Global hotkeys as the user writes them ("Ctrl+Shift+M") and the bindings
// handed to the hotkey thread. Modifier bits and key codes keep the values
// the stored settings were written for (Alt 1, Ctrl 2, Shift 4, Win 8;
// Windows virtual-key codes), so the thread maps them to X11 itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr uint32_t kHotkeyAlt = 1;
inline constexpr uint32_t kHotkeyCtrl = 2;
inline constexpr uint32_t kHotkeyShift = 4;
inline constexpr uint32_t kHotkeyWin = 8;

// A key of 0 means no hotkey for the action.
struct HotkeyBinding {
    uint32_t modifiers = 0;
    uint32_t key = 0;

    bool operator==(const HotkeyBinding&) const = default;
};

// The seven actions, in the order the hotkey thread numbers them (1 to 7).
struct HotkeyBindings {
    HotkeyBinding reload;
    HotkeyBinding toggle;
    HotkeyBinding pause;
    HotkeyBinding lock;
    HotkeyBinding copy_dps;
    HotkeyBinding minimap_lock;
    HotkeyBinding minimap_toggle;

    bool operator==(const HotkeyBindings&) const = default;
};

// A binding needs at least one modifier and one key; any token that is
// neither a modifier nor a listed key makes the whole text give none.
std::optional<HotkeyBinding> parse_hotkey(std::string_view text);

// Stores the bindings for the hotkey thread, replacing any it has not taken
// yet; answers their generation (1 for the first publication).
uint64_t publish_hotkey_bindings(const HotkeyBindings& bindings);

// The hotkey thread's side: the newest publication not yet taken.
std::optional<std::pair<uint64_t, HotkeyBindings>> take_pending_hotkey_bindings();

// Which of the seven actions the system accepted, in the bindings' order.
struct HotkeyRegistration {
    bool reload = false;
    bool toggle = false;
    bool pause = false;
    bool lock = false;
    bool copy_dps = false;
    bool minimap_lock = false;
    bool minimap_toggle = false;

    bool operator==(const HotkeyRegistration&) const = default;
};

// The outcome of the hotkey thread's latest registration pass.
void store_hotkey_status(uint64_t generation, const HotkeyRegistration& registration);
std::optional<std::pair<uint64_t, HotkeyRegistration>> latest_hotkey_status();

// Wakes the hotkey loop, which waits for events without a time-out: whoever
// sets its stop calls this after.
void wake_hotkey_loop();

// While one of the program's own dialogs (a file chooser) has the keyboard
// focus, its keys are its own: Ctrl+L there opens the location field, and
// Ctrl+Z, Ctrl+R or Ctrl+T edit or do nothing, instead of locking, copying,
// resetting or hiding the meter. The hotkey loop gives its grabs back until
// no such dialog has the focus, then takes the bindings again. Any thread.
void set_own_dialog_focused(bool focused);
// Whether the hotkey loop holds its grabs back for such a dialog now.
bool hotkeys_held_back();

// The hotkey thread's loop on its own X connection, until `stop` is set:
// registers each new publication (all old grabs released first), stores the
// outcome in the status slot and calls `on_action` with 1 to 7 for a press
// of a registered combination (a held one fires once). Returns at once when
// there is no display.
void run_hotkey_loop(const std::atomic<bool>& stop, const std::function<void(int)>& on_action);

// Both slots and the counter back to their start (tests only).
void reset_hotkey_slots_for_tests();

}  // namespace platform
