/*
 * Connects the overlay windows' logic to the running application. A command builds a fresh set of
 * hooks from the managed state, hands it to one overlay function and answers null; the toast
 * commands work on the shared toast list instead. The hooks read settings and the PvP mode when
 * they are called, not when they are built, so a long-lived set follows later changes. Questions
 * to the X desktop share one connection and take its mutex. The application handle is held by
 * reference and must outlive the hooks.
 */
#include "app/assist_overlay.h"

#include <cmath>
#include <mutex>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_util.h"
#include "app/overlay_commands.h"
#include "common/clock.h"
#include "config/settings.h"
#include "overlay/overlay_locks.h"
#include "platform/window_detector.h"
#include "platform/x_desktop.h"
#include "publish/performance_profile.h"
#include "publish/profile_apply.h"

namespace app {
namespace {

// One X connection for the panels' desktop questions.
struct PanelDesktop {
    // Held over both the available() test and the question that follows, so no other hook uses the
    // connection in between.
    std::mutex mutex;
    platform::XDesktop x;
};
PanelDesktop& panel_desktop() {
    // Created at the first question and only once, even if several threads ask together, because a
    // function's static is initialised under the language's own guard.
    static PanelDesktop shared;
    return shared;
}

// A panel window as the fitter sees it, over the shell's record of it.
class ShellPanelWindow final : public publish::PanelWindow {
public:
    // The label is copied, so the caller's view may end first; the host is only referenced and
    // must outlive this object.
    ShellPanelWindow(platform::WindowHost& host, std::string_view label) : host_(host), label_(label) {}
    std::string label() const override { return label_; }
    std::optional<publish::PanelSize> size() override {
        // The record is looked up on each call rather than kept, so a window that has gone gives
        // no size instead of an old one.
        auto state = host_.window_state(label_);
        if (!state) return std::nullopt;
        return publish::PanelSize{state->outer_size.width, state->outer_size.height};
    }
    bool set_size(publish::PanelSize size) override {
        auto state = host_.window_state(label_);
        if (!state) return false;
        // The shell sizes in logical pixels; round down so it stays inside.
        const double scale = state->scale > 0 ? state->scale : 1.0;
        // At scale 1.5 a width of 1000 physical pixels is 666.67 logical and becomes 666, which is
        // 999 physical and still fits; rounding up would give 1000.5. The clamp keeps a size of 0
        // from reaching the shell, which gets 1 instead.
        auto logical = [scale](uint32_t physical) {
            return static_cast<int32_t>(std::clamp(std::floor(physical / scale), 1.0, 32767.0));
        };
        return host_.resize_window_logical(label_, logical(size.width), logical(size.height)).has_value();
    }
    std::optional<publish::PanelPoint> position() override {
        auto state = host_.window_state(label_);
        if (!state) return std::nullopt;
        return publish::PanelPoint{state->outer_position.x, state->outer_position.y};
    }
    bool set_position(publish::PanelPoint point) override {
        // Unlike the size, the point is passed on without a scale conversion.
        return host_.move_window(label_, {point.x, point.y}).has_value();
    }

private:
    platform::WindowHost& host_;
    std::string label_;
};

}  // namespace

overlay::AssistHooks assist_hooks(AppHandle& app) {
    // Looked up directly because app_state() panics when nothing is managed yet. Here the caller
    // gets hooks with only the host set, so the other members may be empty.
    auto state = app.state<AppState>();
    overlay::AssistHooks hooks{.host = app};
    if (!state) return hooks;
    // Several hooks below capture this raw pointer. It stays valid because other members of the
    // same hooks, such as the panel sets, hold the state that owns the settings; a settings hook
    // copied out alone would not keep it alive.
    config::Settings* settings = state->settings.get();
    hooks.settings = settings;
    hooks.sets = std::shared_ptr<overlay::AssistPanelSets>(
        new overlay::AssistPanelSets{state->assist_content_panels.mutex, state->assist_content_panels.value,
                                     state->assist_drag_starts.mutex, state->assist_drag_starts.value},
        // The sets live in the state: keep it while the hooks live.
        [state](overlay::AssistPanelSets* sets) { delete sets; });
    // Without settings this gate, like the two after it, answers false.
    hooks.feature_enabled = [settings](std::string_view label) {
        return settings && publish::is_feature_enabled(*settings, label);
    };
    hooks.minimal_mode = [settings] { return settings && publish::is_minimal_mode(*settings); };
    hooks.pvp_panel_enabled = [settings] { return settings && publish::is_pvp_panel_enabled(*settings); };
    hooks.pvp_target_mode = [state] { return state->pvp_mode.load(); };
    hooks.game_rect = []() -> std::optional<platform::WindowRect> {
        auto rect = platform::find_game_window_rect();
        if (!rect) return std::nullopt;
        return platform::WindowRect{rect->x, rect->y, rect->width, rect->height};
    };
    hooks.game_foreground = [] { return platform::is_game_foreground(); };
    hooks.own_foreground = [] {
        auto& shared = panel_desktop();
        std::lock_guard lock(shared.mutex);
        // With no X connection the answer is false, the same as when another program's window is
        // in front.
        if (!shared.x.available()) return false;
        auto active = shared.x.active_window();
        return active && shared.x.is_own_window(*active);
    };
    hooks.preferred_position = [settings](std::string_view kind) -> std::optional<platform::PhysicalPoint> {
        // No settings and no saved position give the same empty answer.
        if (!settings) return std::nullopt;
        auto point = publish::saved_panel_position(*settings, kind);
        if (!point) return std::nullopt;
        return platform::PhysicalPoint{point->x, point->y};
    };
    // A separate copy for the lambda below: capturing the local `hooks` by reference would leave
    // it dangling once this function returns.
    auto sets = hooks.sets;
    hooks.fit_panel = [&app, settings, sets](std::string_view label, const platform::WindowRect& game) {
        if (!settings) return;
        ShellPanelWindow window(app, label);
        publish::fit_assist_panel_window(window, {game.x, game.y, game.width, game.height}, *settings,
                                         [sets](std::string_view kind) {
                                             // Locked anew for each question and not for the whole
                                             // fit. The mutex is not recursive, so fit_panel must
                                             // not be called while the thread already holds it.
                                             std::lock_guard lock(sets->drags_mutex);
                                             return sets->drags.contains(std::string(kind));
                                         });
    };
    hooks.input_passes = [](uint64_t native_id) {
        auto& shared = panel_desktop();
        std::lock_guard lock(shared.mutex);
        // Empty means unknown, which keeps a missing connection apart from a window that does not
        // pass input.
        if (!shared.x.available()) return std::optional<bool>{};
        return shared.x.input_passes(native_id);
    };
    hooks.left_button_held = [] {
        auto& shared = panel_desktop();
        std::lock_guard lock(shared.mutex);
        // Here a missing connection counts as a button that is not held.
        return shared.x.available() && shared.x.left_button_held();
    };
    hooks.unlock_pvp_tool = [&app] { (void)overlay::set_tool_window_lock(overlay_lock_hooks(app), "pvp", false); };
    return hooks;
}

void apply_combat_assist_overlay(AppHandle& app, bool enabled, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams) {
    overlay::apply_combat_assist_overlay(assist_hooks(app), enabled, target_stats, pvp_teams);
}

Result<std::string> set_combat_assist_overlay_command(const CommandCall& call) {
    // An omitted flag arrives empty and leaves the stored one alone, whereas an explicit false is
    // stored.
    apply_combat_assist_overlay(call.app, call.args.get<bool>("enabled"), call.args.get_optional<bool>("targetStats"),
                                call.args.get_optional<bool>("pvpTeams"));
    return null_answer();
}

Result<std::string> set_combat_assist_lock_command(const CommandCall& call) {
    overlay::set_combat_assist_lock(assist_hooks(call.app), call.args.get<bool>("locked"));
    return null_answer();
}

Result<std::string> set_combat_assist_size_command(const CommandCall& call) {
    // A page that leaves out "hasContent" is taken to have none.
    overlay::set_combat_assist_size(assist_hooks(call.app), call.args.get<std::string>("panel"),
                                    call.args.get<double>("width"), call.args.get<double>("height"),
                                    call.args.get_optional<bool>("hasContent").value_or(false));
    return null_answer();
}

Result<std::string> combat_assist_start_drag_command(const CommandCall& call) {
    overlay::combat_assist_start_drag(assist_hooks(call.app), call.args.get<std::string>("panel"));
    return null_answer();
}

Result<std::string> reset_combat_assist_positions_command(const CommandCall& call) {
    overlay::reset_combat_assist_positions(assist_hooks(call.app));
    return null_answer();
}

Result<std::string> place_target_stats_command(const CommandCall& call) {
    overlay::place_target_stats(assist_hooks(call.app));
    return null_answer();
}

// The live toasts go to the pages at once: the overlay's page asks on a
// timer, which the web engine slows down in a window never shown yet, so a
// toast pushed just after the overlay was switched on outlived its time
// before the page asked.
Result<std::string> push_notify_toast_command(const CommandCall& call) {
    // One reading serves both the push and the list of live toasts, so the new toast is judged at
    // the very instant it was added.
    const int64_t now = common::current_time_ms();
    overlay::notify_toasts().push(call.args.get<std::string>("text"), call.args.get<std::string>("tone"),
                                  call.args.get_optional<int64_t>("ttlMs"), now);
    // Sends the whole live list and not just the new toast, so a page can replace what it shows
    // and a missed event is made good by the next.
    call.app.emit(kNotifyToastsEvent, overlay::notify_toasts_json(overlay::notify_toasts().live(now)));
    return null_answer();
}

Result<std::string> get_notify_toasts_command(const CommandCall&) {
    return overlay::notify_toasts_json(overlay::notify_toasts().live(common::current_time_ms()));
}

Result<std::string> set_notify_overlay_command(const CommandCall& call) {
    overlay::set_notify_overlay(assist_hooks(call.app), call.args.get<bool>("enabled"));
    return null_answer();
}

Result<std::string> set_notify_lock_command(const CommandCall& call) {
    overlay::set_notify_lock(assist_hooks(call.app), call.args.get<bool>("locked"));
    return null_answer();
}

Result<std::string> reset_notify_position_command(const CommandCall& call) {
    overlay::reset_notify_position(assist_hooks(call.app));
    return null_answer();
}

}  // namespace app
