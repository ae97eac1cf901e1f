/*
 * Opens, closes, toggles and reports the tool windows on behalf of the pages' commands. Opening
 * and closing first update the shared records of open kinds, ready kinds and waiting payloads,
 * then act on the window. A newly created page reports itself ready, and only then is its window
 * shown and its payload handed over; a page that is already ready gets the payload as an event
 * instead. Overlay kinds also keep an enabled flag in the settings, which decides whether they
 * count as open.
 */
#include "app/tool_commands.h"

#include <array>
#include <mutex>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/hotkey_actions.h"
#include "app/overlay_commands.h"
#include "common/json.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "overlay/tool_kinds.h"
#include "platform/window_detector.h"
#include "platform/x_desktop.h"
#include "publish/performance_profile.h"

namespace app {
namespace {

using common::json::Json;

constexpr std::string_view kWrongToolWindow = "Wrong tool window";
constexpr std::string_view kToolCommandsLog = "app::tool_commands";
constexpr std::array<std::string_view, 14> kStatusOrder = {
    "settings", "history", "pets",     "checklist", "bosses", "party", "details",
    "dock",     "miniChecklist", "activities", "replay", "merchant", "cubes", "pvp",
};

// Prefers the settings held by the application state and falls back to those registered on their
// own. The result does not own anything and may be null, so callers test it before use.
config::Settings* settings_of(AppHandle& app) {
    auto state = app.state<AppState>();
    if (state && state->settings) return state->settings.get();
    return app.state<config::Settings>().get();
}

// One X connection for the tool windows' desktop questions.
struct ToolDesktop {
    // Held for the whole of each question, since the hooks share this one connection and may be
    // called from different threads.
    std::mutex mutex;
    platform::XDesktop x;
};
// Built on the first question and then kept until the process ends.
ToolDesktop& tool_desktop() {
    static ToolDesktop shared;
    return shared;
}

// With no settings or no stored value only "dock" counts as on. A stored value other than exactly
// "true" means off, for "dock" too.
bool overlay_switched_on(config::Settings* settings, std::string_view kind) {
    auto value = settings ? settings->get_setting("tools." + std::string(kind) + ".enabled") : std::nullopt;
    if (!value) return kind == "dock";
    return *value == "true";
}

// Overlay kinds are shown but never presented here, so opening one does not ask for the focus.
// Other kinds are presented only after showing them succeeded.
void show_and_focus(AppHandle& app, const overlay::ToolHooks& hooks, std::string_view kind) {
    if (overlay::show_tool_window(hooks, kind) && !overlay::is_overlay_tool_kind(kind)) {
        (void)app.present_window("tool_" + std::string(kind));
    }
}

}  // namespace

// The hooks capture the settings pointer, not a copy of the settings, so they must not outlive
// them. The profile questions are worked out at each call and so follow later changes of a
// setting. Without settings every kind is allowed and minimal mode is off.
overlay::ToolHooks tool_hooks(AppHandle& app) {
    auto* settings = settings_of(app);
    overlay::ToolHooks hooks{.host = app, .settings = settings, .locks = overlay_lock_hooks(app)};
    hooks.kind_allowed = [settings](std::string_view kind) {
        return !settings || publish::tool_kind_allowed(*settings, kind);
    };
    hooks.game_rect = []() -> std::optional<platform::WindowRect> {
        auto rect = platform::find_game_window_rect();
        if (!rect) return std::nullopt;
        return platform::WindowRect{rect->x, rect->y, rect->width, rect->height};
    };
    hooks.monitors = [] {
        auto& shared = tool_desktop();
        std::lock_guard lock(shared.mutex);
        if (!shared.x.available()) return std::vector<platform::WindowRect>{};
        return shared.x.monitors();
    };
    // Gives three answers: true when the game or one of our own windows is in front, false when
    // another window is or there is no X connection, and none when the active window cannot be
    // told. Callers must keep none apart from false.
    hooks.game_or_own_foreground = []() -> std::optional<bool> {
        if (platform::is_game_foreground()) return true;
        auto& shared = tool_desktop();
        std::lock_guard lock(shared.mutex);
        if (!shared.x.available()) return false;
        auto active = shared.x.active_window();
        if (!active) return std::nullopt;
        return shared.x.is_own_window(*active);
    };
    hooks.left_button_held = [] {
        auto& shared = tool_desktop();
        std::lock_guard lock(shared.mutex);
        return shared.x.available() && shared.x.left_button_held();
    };
    hooks.minimal_mode = [settings] {
        return settings && publish::compute_performance_profile(*settings).minimal;
    };
    return hooks;
}

// Checks the label and the profile gate before touching any shared record, so a refused kind
// leaves no trace. The window is shown here only if its page has already reported ready; otherwise
// tool_window_ready_command finishes the job.
Status open_tool(AppHandle& app, std::string_view kind, std::optional<std::string> payload_json) {
    if (auto label = overlay::tool_window_label(kind); !label) return fail(label.error());
    auto hooks = tool_hooks(app);
    if (!hooks.kind_allowed(kind)) return fail(std::string(overlay::kToolDisabled));
    overlay::insert_open_tool(kind);
    if (overlay::is_overlay_tool_kind(kind) && hooks.settings) {
        // A click never waits for another process's settings lock: kept for
        // the settings' worker then, so queued clicks act at once.
        (void)hooks.settings->set_setting("tools." + std::string(kind) + ".enabled", "true", config::LockWait::Never);
    }
    // Stored before the window is made, because a new page may report ready and ask for its
    // payload at once.
    if (payload_json && *payload_json != "null") overlay::put_tool_payload(kind, std::move(*payload_json));
    auto window = overlay::ensure_tool_window(hooks, kind);
    if (!window) return fail(window.error());
    // The open record is read again here, since a close may have come in while the window was
    // being made. Taking the payload also removes it, so it is delivered once.
    if (overlay::is_ready_tool(kind) && overlay::is_open_tool(kind)) {
        app.emit("tool-open", overlay::take_tool_payload(kind).value_or("null"));
        show_and_focus(app, hooks, kind);
    }
    return {};
}

// Clears the open record and the enabled flag before the window goes, so a page reporting ready in
// the meantime is no longer wanted and stays hidden. Dropping the ready mark makes the next open
// wait for the new page, and dropping the payload keeps an old one from reaching it.
Status close_tool(AppHandle& app, std::string_view kind) {
    auto label = overlay::tool_window_label(kind);
    if (!label) return fail(label.error());
    overlay::remove_open_tool(kind);
    if (auto* settings = settings_of(app); settings && overlay::is_overlay_tool_kind(kind)) {
        (void)settings->set_setting("tools." + std::string(kind) + ".enabled", "false", config::LockWait::Never);
    }
    overlay::remove_ready_tool(kind);
    (void)overlay::take_tool_payload(kind);
    // On the event-loop thread the destroy runs at once; elsewhere it waits.
    if (app.has_window(*label) && !app.destroy_window(*label) && app.has_window(*label)) {
        // Reached only when the window still exists after the failed destroy; one that vanished in
        // between counts as closed.
        return fail("window " + *label + " could not be closed");
    }
    return {};
}

bool tool_counts_as_open(AppHandle& app, std::string_view kind) {
    if (overlay::is_overlay_tool_kind(kind)) return overlay_switched_on(settings_of(app), kind);
    if (overlay::is_open_tool(kind)) return true;
    auto visible = app.window_visible("tool_" + std::string(kind));
    return visible && *visible;
}

Result<std::string> open_tool_panel_command(const CommandCall& call) {
    std::optional<std::string> payload;
    // An absent member gives no payload, while a JSON null becomes the text "null", which
    // open_tool treats the same way. Invalid UTF-8 is replaced rather than making the dump throw.
    if (const auto* member = call.args.find("payload")) {
        payload = member->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto opened = open_tool(call.app, call.args.get<std::string>("kind"), std::move(payload));
    if (!opened) return fail(opened.error());
    return std::string(kNullAnswer);
}

Result<std::string> close_tool_panel_command(const CommandCall& call) {
    auto closed = close_tool(call.app, call.args.get<std::string>("kind"));
    if (!closed) return fail(closed.error());
    return std::string(kNullAnswer);
}

Result<std::string> toggle_tool_panel_command(const CommandCall& call) {
    const auto kind = call.args.get<std::string>("kind");
    if (auto label = overlay::tool_window_label(kind); !label) return fail(label.error());
    // Read before either routine runs, as both change the records this answer comes from.
    const bool was_open = tool_counts_as_open(call.app, kind);
    // One line a click: which way each went, to tell a click that never
    // came from one taken the wrong way.
    LOG_INFO(kToolCommandsLog, "[TOOLS] toggle {}: {}", kind, was_open ? "close" : "open");
    auto done = was_open ? close_tool(call.app, kind) : open_tool(call.app, kind, std::nullopt);
    if (!done) return fail(done.error());
    return std::string(kNullAnswer);
}

Result<std::string> tool_window_ready_command(const CommandCall& call) {
    const auto kind = call.args.get<std::string>("kind");
    auto label = overlay::tool_window_label(kind);
    if (!label) return fail(label.error());
    // A page may report only for its own window; otherwise it could mark another kind ready and
    // take its payload.
    if (call.window_label != *label) return fail(std::string(kWrongToolWindow));
    // Marked ready before the wanted test, so an open that comes later sends its event to this
    // page.
    overlay::insert_ready_tool(kind);
    const bool wanted = overlay::is_overlay_tool_kind(kind) ? overlay_switched_on(settings_of(call.app), kind)
                                                            : overlay::is_open_tool(kind);
    if (wanted) show_and_focus(call.app, tool_hooks(call.app), kind);
    return overlay::take_tool_payload(kind).value_or(std::string(kNullAnswer));
}

Result<std::string> tool_panel_status_command(const CommandCall& call) { return tool_panel_status_json(call.app); }

std::string tool_panel_status_json(AppHandle& app) {
    auto* settings = settings_of(app);
    // Written by hand: the members keep this order.
    auto member = [](std::string_view name, bool value) {
        return "\"" + std::string(name) + "\":" + (value ? "true" : "false");
    };
    std::string answer = "{";
    for (auto kind : kStatusOrder) answer += member(kind, tool_counts_as_open(app, kind)) + ",";
    // A missing value never equals "true", so the minimap then reads as off, while the meter,
    // stored as a hidden flag and negated here, reads as shown.
    answer += member("minimap", settings && settings->get_setting("petMap.overlay.enabled") == "true") + ",";
    answer += member("meter", !(settings && settings->get_setting("tools.meterHidden") == "true")) + "}";
    return answer;
}

Result<std::string> toggle_meter_from_dock_command(const CommandCall& call) {
    auto* settings = settings_of(call.app);
    const bool hidden = settings && settings->get_setting("tools.meterHidden") == "true";
    set_meter_hidden(call.app, !hidden);
    return std::string(kNullAnswer);
}

Result<std::string> drag_tool_window_command(const CommandCall& call) {
    if (!call.window_label.starts_with("tool_")) return fail(std::string(kWrongToolWindow));
    auto dragged = call.app.begin_move_drag(call.window_label);
    if (!dragged) return fail(dragged.error());
    return std::string(kNullAnswer);
}

}  // namespace app
