/*
 * Runs the periodic refresh that feeds the web pages. A coroutine waits for each point of a time
 * grid and calls one tick, which computes the damage snapshot under the calculator's lock and then
 * sends it and the figures derived from it to the pages and the OBS output. Counters that must
 * survive from tick to tick live in a state object owned by the loop.
 */
#include "app/ui_tick.h"

#include <chrono>
#include <string>

#include "analysis/dps_calculator.h"
#include "analysis/pvp_roster.h"
#include "analysis/pvp_summary.h"
#include "analysis/snapshot_json.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_commands.h"
#include "app/checklist_saves.h"
#include "app/startup_files.h"
#include "capture/ping_tracker.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "publish/obs_source.h"
#include "store/identities.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Stores the main window's position when it moved; an unchanged position
// is not written again (every write rewrites the settings file).
void store_main_window_position(AppHandle& app, config::Settings& settings) {
    auto window = app.window_geometry("main");
    if (!window) return;
    auto position = window->outer_position();
    if (!position || !publish::position_storable(position->x, position->y)) return;
    const std::string x = std::to_string(position->x);
    const std::string y = std::to_string(position->y);
    // If either coordinate differs both are written, so the stored pair belongs to one position.
    if (settings.get_setting("window.x") == x && settings.get_setting("window.y") == y) return;
    (void)settings.set_setting("window.x", x);
    (void)settings.set_setting("window.y", y);
}

asio::awaitable<void> ui_tick_task(AppHandle* app) {
    auto state = std::make_shared<UiTickState>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    publish::TickGrid grid(Clock::now());
    for (;;) {
        const auto due = grid.next_due();
        // A tick that is already due runs at once, without waiting on the timer.
        if (Clock::now() < due) {
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
        }
        run_ui_tick(*app, *state);
    }
}

}  // namespace

Status emit_dps_update(AppHandle& app, const analysis::DpsSnapshot& snapshot) {
    std::string text;
    text.reserve(128);
    analysis::serialize_dps_snapshot(snapshot, text);
    app.emit("dps-update", text);
    return {};
}

// Sends the teams to one window, with the game's height turned into that window's logical pixels:
// 1080 at scale 1.25 is sent as 864. An unreadable or non-positive scale counts as 1.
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

// Does no PvP query while the window is hidden or absent. Without language tables the query gets a
// null name table.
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

// The count rises even when the application state is absent. The first tick is number 1, so the
// work done every tenth tick first happens on the tenth.
void run_ui_tick(AppHandle& app, UiTickState& tick_state) {
    const uint64_t tick = ++tick_state.tick;
    auto state = app.state<AppState>();
    if (!state) return;

    // The last automatic preset is passed in from the tick state so that it carries over between
    // ticks.
    apply_bound_preset(app, *state, tick_state.last_auto_preset);
    save_checklist_on_tick(*state, tick);  // before the meter view is built

    const auto t0 = Clock::now();
    analysis::DpsSnapshot snapshot;
    int64_t lock_ms = 0;
    {
        // Held only while the snapshot is computed; everything after works on the local snapshot,
        // so sending does not block other users of the calculator. Without a calculator the
        // default snapshot is sent.
        std::unique_lock lock(state->calculator.mutex);
        lock_ms = ms_since(t0);
        if (state->calculator.value) analysis::compute_dps_snapshot(snapshot, *state->calculator.value);
    }
    // Counted from the same start as the lock wait, so it includes that wait: 5 ms waiting and 20
    // ms computing give 25.
    const int64_t computed_ms = ms_since(t0);
    // Relaxed order is enough for a lone flag through which no other data is handed over.
    state->pvp_mode.store(snapshot.target_mode == "pvpTargets", std::memory_order_relaxed);
    (void)emit_dps_update(app, snapshot);
    publish::refresh_obs_snapshot(state->obs, snapshot, state->ping.get(), state->store.get());
    push_pvp_summary(app, *state);
    if (state->store) {
        publish::push_world_events(state->store->data, [&app](std::string_view event, std::string_view payload) {
            app.emit(event, payload);
        });
    }
    const uint64_t generation = state->store ? state->store->data.damage_generation.load() : 0;
    // The total is taken here, after the pushes, so a slow send shows up as well as a slow
    // computation. The preset and the checklist save ran before the clock started and are not
    // counted.
    if (auto slow = publish::slow_tick_line(lock_ms, computed_ms, ms_since(t0), generation)) {
        LOG_WARN(kRootTarget, "{}", *slow);
    }

    app.emit("ping-update", publish::ping_update_payload(state->ping ? state->ping->current_ping() : std::nullopt));

    // The capture-tool pause, the main window's following and the panel
    // pass (with the PvP-team push) are window rules not built yet; the
    // topmost upkeep needs window-state questions the shell does not answer
    // yet.
    if (tick % 10 == 0 && state->settings) store_main_window_position(app, *state->settings);
}

void start_ui_tick_loop(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(ui_tick_task(&app));
}

}  // namespace app
