#include "app/ui_tick_wiring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "analysis/auto_mode.h"
#include "analysis/boss_targets.h"
#include "analysis/dps_calculator.h"
#include "analysis/pvp_roster.h"
#include "analysis/pvp_summary.h"
#include "analysis/snapshot_json.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_commands.h"
#include "app/assist_overlay.h"
#include "app/checklist_saves.h"
#include "app/packet_log_replay.h"
#include "app/startup_files.h"
#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "i18n/lookup.h"
#include "common/json_text.h"
#include "logging/logger.h"
#include "platform/window_detector.h"
#include "publish/performance_profile.h"
#include "publish/obs_source.h"
#include "store/id_set.h"
#include "store/identities.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Stores the main window's position and inner size (logical pixels) when
// they changed; an unchanged value is not written again (every write
// rewrites the settings file). A hidden or minimised window's place is the
// X server's, not the player's: nothing is stored then. The tick never waits
// for another process's settings lock: the store's worker writes it later.
void store_main_window_position(AppHandle& app, config::Settings& settings) {
    auto shown = app.window_state("main");
    if (!shown || !shown->visible || shown->minimised) return;
    auto window = app.window_geometry("main");
    if (!window) return;
    auto position = window->outer_position();
    if (position && publish::position_storable(position->x, position->y)) {
        const std::string x = std::to_string(position->x);
        const std::string y = std::to_string(position->y);
        if (settings.get_setting("window.x") != x || settings.get_setting("window.y") != y) {
            (void)settings.set_setting("window.x", x, config::LockWait::Never);
            (void)settings.set_setting("window.y", y, config::LockWait::Never);
        }
    }
    auto size = window->inner_size();
    if (!size || size->width == 0 || size->height == 0) return;
    const double scale = shown->scale > 0 ? shown->scale : 1.0;
    const std::string width = std::to_string(std::lround(size->width / scale));
    const std::string height = std::to_string(std::lround(size->height / scale));
    if (settings.get_setting("window.width") == width && settings.get_setting("window.height") == height) return;
    (void)settings.set_setting("window.width", width, config::LockWait::Never);
    (void)settings.set_setting("window.height", height, config::LockWait::Never);
}

asio::awaitable<void> ui_tick_task(AppHandle* app) {
    auto state = std::make_shared<UiTickState>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    publish::TickGrid grid(publish::shared_grid_origin(), Clock::now());
    for (;;) {
        const auto due = grid.next_due();
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
        }
        run_ui_tick(*app, *state);
    }
}

std::string dps_update_payload(const analysis::DpsSnapshot& snapshot) {
    std::string text;
    text.reserve(128);
    analysis::serialize_dps_snapshot(snapshot, text);
    return text;
}

// Each emit wakes the main thread and every web process: an unchanged
// payload stays home.
void emit_if_changed(AppHandle& app, std::string_view event, std::string text, std::optional<std::string>& last) {
    if (last && *last == text) return;
    app.emit(event, text);
    last = std::move(text);
}

}  // namespace

Status emit_dps_update(AppHandle& app, const analysis::DpsSnapshot& snapshot) {
    app.emit("dps-update", dps_update_payload(snapshot));
    return {};
}

void push_pvp_team_snapshot(AppHandle& app, const std::string& label, uint64_t tick, double game_client_height) {
    auto state = app.state<AppState>();
    if (!state || !state->store) return;
    const auto teams = analysis::pvp_roster_query(*state->store, store::store_now_ms());
    if (logging::debug_logging_active() && tick % 10 == 0 && logging::enabled(logging::Level::Debug, kRootTarget)) {
        LOG_DEBUG(kRootTarget, "{}", publish::pvp_status_line(teams));
    }
    double scale = 1.0;
    if (auto window = app.window_geometry(label)) {
        if (auto factor = window->scale_factor(); factor && *factor > 0) scale = *factor;
    }
    app.emit_to(label, "pvp-team-snapshot", publish::serialize_pvp_team_push(teams, game_client_height / scale));
}

void push_pvp_summary(AppHandle& app, AppState& state) {
    constexpr std::string_view kPvpWindow = "tool_pvp";
    auto visible = app.window_visible(kPvpWindow);
    if (!visible || !*visible || !state.store) return;
    const i18n::SkillNameTable* names = state.language_tables ? state.language_tables->skill_names.get() : nullptr;
    const analysis::PvpSummary summary = analysis::pvp_snapshot_tick(*state.store, names);
    std::string text;
    text.reserve(128);
    analysis::serialize_pvp_summary(summary, text);
    app.emit_to(kPvpWindow, "pvp-snapshot", text);
}

namespace {

struct MeterPass {
    analysis::DpsSnapshot snapshot;
    analysis::PassKind kind = analysis::PassKind::Full;
    int64_t lock_ms = 0;
    int64_t computed_ms = 0;
    Clock::time_point started;
};

// The tick's steps up to the meter view: the automatic preset, the
// checklist save and the meter pass with the PvP flag it sets.
void run_meter_steps(AppHandle& app, AppState& state, UiTickState& tick_state, uint64_t tick, MeterPass& pass,
                     analysis::PassView view = analysis::PassView::Build) {
    apply_bound_preset(app, state, tick_state.last_auto_preset);
    save_checklist_on_tick(state, tick);  // before the meter view is built

    pass.started = Clock::now();
    {
        std::unique_lock lock(state.calculator.mutex);
        pass.lock_ms = ms_since(pass.started);
        if (state.calculator.value) {
            pass.kind = analysis::compute_dps_snapshot(pass.snapshot, *state.calculator.value, view);
        }
    }
    pass.computed_ms = ms_since(pass.started);
    state.pvp_mode.store(pass.snapshot.target_mode == "pvpTargets", std::memory_order_relaxed);
}

void push_world_events_of(AppHandle& app, AppState& state) {
    if (!state.store) return;
    publish::push_world_events(state.store->data,
                               [&app](std::string_view event, std::string_view payload) { app.emit(event, payload); });
}

}  // namespace

void run_ui_tick(AppHandle& app, UiTickState& tick_state) {
    const uint64_t tick = ++tick_state.tick;
    auto state = app.state<AppState>();
    if (!state) return;

    // A packet-log replay runs the meter's passes at the log's clock.
    if (!packet_log_replay_running()) {
        MeterPass pass;
        run_meter_steps(app, *state, tick_state, tick, pass);
        const analysis::DpsSnapshot& snapshot = pass.snapshot;
        emit_if_changed(app, "dps-update", dps_update_payload(snapshot), tick_state.last_dps_payload);
        publish::refresh_obs_snapshot(state->obs, snapshot, state->ping.get(), state->store.get());
        push_pvp_summary(app, *state);
        push_world_events_of(app, *state);
        const uint64_t generation = state->store ? state->store->data.damage_generation.load() : 0;
        if (auto slow = publish::slow_tick_line(pass.lock_ms, pass.computed_ms, ms_since(pass.started), generation)) {
            LOG_WARN(kRootTarget, "{}", *slow);
        }
    }

    emit_if_changed(app, "ping-update",
                    publish::ping_update_payload(state->ping ? state->ping->current_ping() : std::nullopt),
                    tick_state.last_ping_payload);

    // The window rules: the capture-tool pause, the meter following the game,
    // the panel pass (with the PvP-team push) and the meter's keep-above.
    if (!tick_state.desktop) tick_state.desktop = overlay::new_x_rules_desktop();
    overlay::apply_overlay_window_rules(window_rule_hooks(app, *state, *tick_state.desktop), tick_state.window_rules,
                                        tick);
    if (tick % 10 == 0 && state->settings) store_main_window_position(app, *state->settings);
}

void run_headless_tick(AppHandle& app, UiTickState& tick_state, bool show) {
    const uint64_t tick = ++tick_state.tick;
    auto state = app.state<AppState>();
    if (!state) return;
    MeterPass pass;
    {
        // The decode between ticks keeps the seeds it would have without
        // the ticks, and each tick's pass draws the same side seeds however
        // many tables the passes before it made.
        const store::SideHashSeeds side(tick);
        const bool state_only = tick_state.headless_passes == HeadlessPasses::StateOnly && !show;
        run_meter_steps(app, *state, tick_state, tick, pass,
                        state_only ? analysis::PassView::StateOnly : analysis::PassView::Build);
    }
    // The view a full pass would have built here is owed from this tick on.
    if (pass.kind == analysis::PassKind::StateOnly) {
        tick_state.owed_view = UiTickState::OwedView{tick, common::unix_time_ms()};
    } else if (pass.kind == analysis::PassKind::Full) {
        tick_state.owed_view.reset();
    }
    if (show) emit_if_changed(app, "dps-update", dps_update_payload(pass.snapshot), tick_state.last_dps_payload);
    push_world_events_of(app, *state);
}

void build_owed_view(AppHandle& app, UiTickState& tick_state) {
    if (!tick_state.owed_view) return;
    const UiTickState::OwedView owed = *tick_state.owed_view;
    tick_state.owed_view.reset();
    auto state = app.state<AppState>();
    if (!state) return;
    std::unique_lock lock(state->calculator.mutex);
    analysis::DpsCalculator* calc = state->calculator.value.get();
    if (!calc || !calc->view_owed) return;
    // Built as the owing tick's pass would have built it: at its time, with
    // its side seeds. What the store moved since is still news to the next
    // pass, as it would have been.
    const common::NowOverride now(owed.at_ms);
    const store::SideHashSeeds side(owed.tick);
    const int64_t seen_damage = calc->seen_damage_gen;
    const int64_t seen_state = calc->seen_state_gen;
    analysis::DpsSnapshot snapshot;
    (void)analysis::compute_dps_snapshot(snapshot, *calc);
    calc->seen_damage_gen = seen_damage;
    calc->seen_state_gen = seen_state;
}

static_assert(kCaptureClockQuietMs >= std::max(analysis::kStaleBossIdleMs, analysis::kLiveBossWindowMs) +
                                         publish::kTickPeriod.count());

void CaptureClockTicks::show_view(SteadyNow steady_now) { steady_now_ = std::move(steady_now); }

void CaptureClockTicks::advance_to(int64_t capture_ms) {
    if (!next_due_ms_) next_due_ms_ = capture_ms;
    constexpr int64_t kPeriodMs = publish::kTickPeriod.count();
    while (*next_due_ms_ <= capture_ms) {
        // Long after the last packet nothing a pass reads changes: the ticks
        // up to the last one due are counted, not run.
        if (last_told_ms_ && *next_due_ms_ - *last_told_ms_ > kCaptureClockQuietMs) {
            const int64_t skipped = (capture_ms - *next_due_ms_) / kPeriodMs;
            state_.tick += static_cast<uint64_t>(skipped);
            *next_due_ms_ += skipped * kPeriodMs;
        }
        bool show = false;
        if (steady_now_) {
            const auto now = steady_now_();
            show = !last_shown_ || now - *last_shown_ >= publish::kTickPeriod;
            if (show) last_shown_ = now;
        }
        const common::NowOverride now(*next_due_ms_);
        run_headless_tick(app_, state_, show);
        ++passes_;
        *next_due_ms_ += kPeriodMs;
    }
    if (!last_told_ms_ || capture_ms > *last_told_ms_) last_told_ms_ = capture_ms;
}

void CaptureClockTicks::finish() { build_owed_view(app_, state_); }

overlay::WindowRuleHooks window_rule_hooks(AppHandle& app, AppState& state, overlay::RulesDesktop& desktop) {
    config::Settings* settings = state.settings.get();
    overlay::WindowRuleHooks hooks{.host = app, .settings = settings, .desktop = desktop};
    hooks.emit = [&app](std::string_view event, std::string_view payload) { app.emit(event, payload); };
    hooks.pvp_panel_enabled = [settings] { return settings && publish::is_pvp_panel_enabled(*settings); };
    hooks.pvp_mode = [&state] { return state.pvp_mode.load(std::memory_order_relaxed); };
    hooks.push_pvp_teams = [&app](std::string_view label, uint64_t tick, const platform::WindowRect& game) {
        push_pvp_team_snapshot(app, std::string(label), tick, static_cast<double>(game.height));
    };
    auto assist = std::make_shared<overlay::AssistHooks>(assist_hooks(app));
    hooks.ensure_assist_window = [assist](size_t index) { (void)overlay::ensure_assist_window(*assist, index); };
    hooks.fit_panel = [assist](std::string_view label, const platform::WindowRect& game) {
        overlay::fit_assist_panel(*assist, label, game);
    };
    hooks.has_content = [assist](std::string_view kind) { return overlay::assist_panel_has_content(*assist, kind); };
    hooks.debug_file_active = [] { return logging::debug_logging_active(); };
    return hooks;
}

Result<std::string> test_auto_hide_command(const CommandCall&) {
    const bool front = platform::is_game_foreground();
    const auto title = platform::find_game_window_title();
    std::string out = "{\"aion2_foreground\":";
    out += front ? "true" : "false";
    out += ",\"aion2_title\":";
    if (title) {
        common::json_text::append_string(out, *title);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

asio::awaitable<void> sleep_to_shared_point(std::chrono::milliseconds step) {
    asio::steady_timer timer(co_await asio::this_coro::executor, publish::next_shared_point(Clock::now(), step));
    co_await timer.async_wait(asio::use_awaitable);
}

void start_ui_tick_loop(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(ui_tick_task(&app));
}

}  // namespace app
