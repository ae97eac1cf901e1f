/*
 * Turns hotkey texts into bindings and carries out the action when a key is pressed. Bindings come
 * from the settings at start-up, or from a page's command that publishes new ones and waits for
 * the hotkey loop to report which were registered. The loop hands action numbers to
 * run_hotkey_action, which resets combat data, emits an event for the pages, or changes windows
 * and overlays. Settings and the calculator are reached through the shared AppState, so the
 * actions that need them check that it is there.
 */
#include "app/hotkey_actions.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/dps_snapshot.h"
#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/overlay_commands.h"
#include "app/pet_map_commands.h"
#include "app/startup_files.h"
#include "app/ui_tick_wiring.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/overlay_window.h"
#include "overlay/pet_map.h"
#include "platform/hotkeys.h"
#include "publish/performance_profile.h"

namespace app {
namespace {

// One start-up binding. `absent_text` is parsed when the setting is missing, while `fallback`
// applies when the chosen text, stored or not, does not parse.
struct HotkeyDefault {
    const char* key;
    const char* absent_text;
    std::optional<platform::HotkeyBinding> fallback;  // none: unbound
};

// Example for the reload row: a missing setting gives "Ctrl+R", but a stored text that cannot be
// parsed gives an empty binding, because that row has no fallback.
platform::HotkeyBinding resolve(const config::Settings& settings, const HotkeyDefault& row) {
    const std::string text = settings.get_setting(row.key).value_or(row.absent_text);
    if (auto parsed = platform::parse_hotkey(text)) return *parsed;
    return row.fallback.value_or(platform::HotkeyBinding{});
}

// With no fallback passed, a text that does not parse leaves the action unbound.
platform::HotkeyBinding parsed_or(const std::string& text, platform::HotkeyBinding fallback = {}) {
    return platform::parse_hotkey(text).value_or(fallback);
}

// A given text wins even when it is empty; only an absent one falls back to the stored setting,
// and then to `absent_text`.
std::string optional_text(const config::Settings& settings, const std::optional<std::string>& given, const char* key,
                          const char* absent_text) {
    if (given) return *given;
    return settings.get_setting(key).value_or(absent_text);
}

// Each kind names both a window and a setting: "party" stands for the window "tool_party" and the
// flag "tools.party.locked". A changed spelling here would break both lookups.
constexpr std::array<std::string_view, 7> kSmallOverlayKinds = {"bosses", "miniChecklist", "activities", "party",
                                                                 "merchant", "cubes",         "pvp"};

// A window whose visibility cannot be determined counts as hidden.
bool window_shown(AppHandle& app, std::string_view label) {
    if (!app.has_window(label)) return false;
    return app.window_visible(label).value_or(false);
}

void reload_action(AppHandle& app) {
    LOG_INFO(kRootTarget, "Hotkey: reload triggered [COMBAT_RESET_SOURCE] source=global_reload_hotkey");
    if (auto state = app.state<AppState>()) {
        // The lock ends with this block, so the event and the empty snapshot below are sent
        // without holding up other users of the calculator.
        std::lock_guard lock(state->calculator.mutex);
        if (state->calculator.value) analysis::reset_combat_data(*state->calculator.value, true);
    }
    app.emit("combat-reset", "null");
    (void)emit_dps_update(app, analysis::DpsSnapshot{});
}

// Locks or unlocks the visible small overlays and the pet map as one group. Hidden ones neither
// influence the choice nor have their lock changed, and nothing happens in minimal mode.
void small_overlay_lock_action(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state || !state->settings) return;
    const config::Settings& settings = *state->settings;
    if (publish::is_minimal_mode(settings)) return;
    std::vector<std::string_view> kinds;
    bool any_locked = false;
    for (std::string_view kind : kSmallOverlayKinds) {
        if (!window_shown(app, "tool_" + std::string(kind))) continue;
        kinds.push_back(kind);
        any_locked = any_locked || settings.flag("tools." + std::string(kind) + ".locked");
    }
    const bool pet_map = window_shown(app, overlay::kPetMapLabel);
    any_locked = any_locked || (pet_map && settings.flag(overlay::kPetMapLockedKey));
    if (kinds.empty() && !pet_map) return;
    // One locked overlay is enough to make this press unlock them all. With three shown and one
    // locked, the first press unlocks all three and the next locks all three, so a mixed group
    // ends up uniform.
    const bool locked = !any_locked;
    const overlay::LockHooks hooks = overlay_lock_hooks(app);
    for (std::string_view kind : kinds) (void)overlay::set_tool_window_lock(hooks, kind, locked);
    if (pet_map) overlay::set_pet_map_locked(hooks, locked);
}

void minimap_toggle_action(AppHandle& app) {
    // Runs on the blocking pool, so the thread that delivers the hotkey does not wait for the
    // overlay. The task keeps a reference to `app`, which must therefore outlive it.
    app.runtime().spawn_blocking([&app] {
        static std::mutex pet_map_hotkey_lock;
        // Quick presses are handled one at a time. The setting is read only after the lock is
        // taken, so a second press decides on the state the first one left, not on the one both
        // started from.
        std::lock_guard lock(pet_map_hotkey_lock);
        auto state = app.state<AppState>();
        if (!state || !state->settings) return;
        const bool enabled = state->settings->flag(overlay::kPetMapEnabledKey);
        auto done = overlay::set_pet_map_overlay_enabled(pet_map_hooks(app), !enabled);
        if (!done) LOG_INFO(kRootTarget, "[PET_MAP] hotkey show/hide: {}", done.error());
    });
}

}  // namespace

// The show request is stored first and in any case; saving the setting and changing the window
// follow only where settings or a main window exist. The request holds the opposite of `hidden`.
void set_meter_hidden(AppHandle& app, bool hidden) {
    overlay::meter_show_request().store(!hidden);
    if (auto state = app.state<AppState>(); state && state->settings) {
        // Not held up by another process's settings lock (the worker saves it then).
        (void)state->settings->set_setting("tools.meterHidden", hidden ? "true" : "false", config::LockWait::Never);
    }
    if (app.has_window(kMainWindowLabel)) overlay::set_overlay_visible(app, kMainWindowLabel, !hidden);
}

// Builds a full set of bindings, publishes it and waits up to `wait` for its registration result.
// Reload, toggle and pause use the given texts as they are; the other four can fall back to stored
// settings. The new texts are not saved here.
platform::HotkeyRegistration rebind_hotkeys(const config::Settings& settings, const HotkeyTexts& texts,
                                            std::chrono::milliseconds wait) {
    using platform::HotkeyBinding;
    const std::string lock = optional_text(settings, texts.lock, "vavUzuve.lockHotkey", "");
    const std::string copy_dps = optional_text(settings, texts.copy_dps, "vavUzuve.copyDpsHotkey", "Ctrl+Z");
    const std::string minimap_toggle =
        optional_text(settings, texts.minimap_toggle, "vavUzuve.minimapHotkey", "Ctrl+Shift+M");
    const std::string minimap_lock = optional_text(settings, texts.minimap_lock, "vavUzuve.minimapLockHotkey", "Ctrl+M");

    platform::HotkeyBindings b;
    b.reload = parsed_or(texts.reload);
    b.toggle = parsed_or(texts.toggle);
    b.pause = parsed_or(texts.pause);
    // Of the seven bindings only lock gets a fixed key when its text does not parse; the rest
    // become unbound.
    b.lock = parsed_or(lock, HotkeyBinding{platform::kHotkeyCtrl, 0x4C});
    b.copy_dps = parsed_or(copy_dps);
    b.minimap_lock = parsed_or(minimap_lock);
    b.minimap_toggle = parsed_or(minimap_toggle);
    LOG_INFO(kRootTarget, "Hotkeys rebound: reload={} toggle={} pause={} lock={}", texts.reload, texts.toggle,
             texts.pause, lock);

    const uint64_t generation = platform::publish_hotkey_bindings(b);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // A status for an older generation describes earlier bindings and is skipped. If
        // publishing returned 5, a status of 4 is ignored, while 5 or a later one is accepted, so
        // a newer rebind may supply the answer.
        if (auto status = platform::latest_hotkey_status(); status && status->first >= generation) return status->second;
        // Checked after the status, so even a wait of zero looks once. On timeout a default
        // registration is returned; the published bindings are not withdrawn.
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string hotkey_registration_json(const platform::HotkeyRegistration& r) {
    // Written by hand: the keys keep the actions' order.
    const std::pair<const char*, bool> flags[] = {
        {"reload", r.reload},     {"toggle", r.toggle},         {"pause", r.pause},
        {"lock", r.lock},         {"copy_dps", r.copy_dps},     {"minimap_lock", r.minimap_lock},
        {"minimap_toggle", r.minimap_toggle},
    };
    std::string out = "{";
    for (const auto& [key, value] : flags) {
        // Only the opening brace is there before the first entry, so the size is 1 and no comma is
        // written. The result begins like {"reload":true,"toggle":false.
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += value ? "\":true" : "\":false";
    }
    out += '}';
    return out;
}

Result<std::string> set_hotkeys_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->settings) return fail("settings not loaded");
    // The first three texts are read as required arguments. The optional four may be left out, and
    // the rebind then takes them from the settings.
    HotkeyTexts texts{
        .reload = call.args.get<std::string>("reload"),
        .toggle = call.args.get<std::string>("toggle"),
        .pause = call.args.get<std::string>("pause"),
        .lock = call.args.get_optional<std::string>("lock"),
        .copy_dps = call.args.get_optional<std::string>("copyDps"),
        .minimap_toggle = call.args.get_optional<std::string>("minimapToggle"),
        .minimap_lock = call.args.get_optional<std::string>("minimapLock"),
    };
    return hotkey_registration_json(rebind_hotkeys(*state->settings, texts));
}

// The numbers are the contract with the hotkey loop, so renumbering a case changes what a key
// does. Unknown numbers are ignored.
void run_hotkey_action(AppHandle& app, int action) {
    switch (action) {
        case 1: reload_action(app); break;
        case 2:
            // The current visibility is passed as the new hidden state: a shown meter gives true
            // and is hidden, a hidden one gives false and is shown.
            if (app.has_window(kMainWindowLabel)) set_meter_hidden(app, window_shown(app, kMainWindowLabel));
            break;
        case 3:
            LOG_INFO(kRootTarget, "Hotkey: pause/resume triggered");
            app.emit("pause-toggle", "null");
            break;
        case 4:
            LOG_INFO(kRootTarget, "Hotkey: lock toggled");
            app.emit("lock-toggle", "null");
            break;
        case 5: app.emit("copy-team-dps", "null"); break;
        case 6: small_overlay_lock_action(app); break;
        case 7: minimap_toggle_action(app); break;
        default: break;
    }
}

platform::HotkeyBindings startup_hotkey_bindings(const config::Settings& settings) {
    using platform::HotkeyBinding;
    using platform::kHotkeyCtrl;
    platform::HotkeyBindings b;
    b.reload = resolve(settings, {"vavUzuve.hotkey", "Ctrl+R", std::nullopt});
    // Toggle, pause and lock carry a fixed fallback key, so an unreadable stored text still leaves
    // them bound, unlike the rows without one.
    b.toggle = resolve(settings, {"vavUzuve.toggleWindowHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x54}});
    b.pause = resolve(settings, {"vavUzuve.pauseHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x51}});
    b.lock = resolve(settings, {"vavUzuve.lockHotkey", "", HotkeyBinding{kHotkeyCtrl, 0x4C}});
    b.copy_dps = resolve(settings, {"vavUzuve.copyDpsHotkey", "Ctrl+Z", std::nullopt});
    b.minimap_lock = resolve(settings, {"vavUzuve.minimapLockHotkey", "Ctrl+M", std::nullopt});
    b.minimap_toggle = resolve(settings, {"vavUzuve.minimapHotkey", "Ctrl+Shift+M", std::nullopt});
    return b;
}

void run_hotkey_thread(AppHandle& app, std::shared_ptr<std::atomic<bool>> running) {
    // Without a display the bindings stay published and set_hotkeys answers
    // false after its wait.
    platform::run_hotkey_loop(hotkey_thread_stop(), [&app](int action) { run_hotkey_action(app, action); });
    // Reached only once the loop has returned, so `running` stays as the caller set it for as long
    // as hotkeys are being served.
    running->store(false);
}

// A function-local static, so whoever asks for a stop and the loop itself share the same flag. It
// starts as false, and run_hotkey_thread does not reset it.
std::atomic<bool>& hotkey_thread_stop() {
    static std::atomic<bool> stop{false};
    return stop;
}

}  // namespace app
