#include "app/hotkey_actions.h"

#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/hotkeys.h"

namespace app {
namespace {

struct HotkeyDefault {
    const char* key;
    const char* absent_text;
    std::optional<platform::HotkeyBinding> fallback;  // none: unbound
};

platform::HotkeyBinding resolve(const config::Settings& settings, const HotkeyDefault& row) {
    const std::string text = settings.get_setting(row.key).value_or(row.absent_text);
    if (auto parsed = platform::parse_hotkey(text)) return *parsed;
    return row.fallback.value_or(platform::HotkeyBinding{});
}

}  // namespace

void set_meter_hidden(AppHandle&, bool) {
    // Stored flag, "tools.meterHidden" and window visibility come with the
    // overlay windows; the callers show the window themselves until then.
}

platform::HotkeyBindings startup_hotkey_bindings(const config::Settings& settings) {
    using platform::HotkeyBinding;
    using platform::kHotkeyCtrl;
    platform::HotkeyBindings b;
    b.reload = resolve(settings, {"vavUzuve.hotkey", "Ctrl+R", std::nullopt});
    b.toggle = resolve(settings, {"vavUzuve.toggleWindowHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x54}});
    b.pause = resolve(settings, {"vavUzuve.pauseHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x51}});
    b.lock = resolve(settings, {"vavUzuve.lockHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x4C}});
    b.copy_dps = resolve(settings, {"vavUzuve.copyDpsHotkey", "Ctrl+Z", std::nullopt});
    b.minimap_lock = resolve(settings, {"vavUzuve.minimapLockHotkey", "Ctrl+M", std::nullopt});
    b.minimap_toggle = resolve(settings, {"vavUzuve.minimapHotkey", "Ctrl+Shift+M", std::nullopt});
    return b;
}

void run_hotkey_thread(AppHandle&, std::shared_ptr<std::atomic<bool>> running) {
    // Registering with the X server (XGrabKey) and the actions come with the
    // overlay windows. The bindings stay published, so the thread that does
    // register them finds them in the pending slot.
    running->store(false);
}

}  // namespace app
