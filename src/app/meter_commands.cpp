/*
 * Answers the pages' queries for the meter and the PvP views: each command finds the state, has
 * the analysis code build a result and serialises it to text. The first two are linked by
 * pvp_mode, which get_dps_snapshot writes and get_pvp_teams reads, so the team view follows the
 * latest meter snapshot. The PvP summary does not consult that flag.
 */
#include "app/meter_commands.h"

#include "analysis/dps_calculator.h"
#include "analysis/pvp_roster.h"
#include "analysis/pvp_summary.h"
#include "analysis/snapshot_json.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "i18n/lookup.h"
#include "store/identities.h"

namespace app {
namespace {

// Success guarantees a store, which lets the commands dereference it unchecked.
Result<std::shared_ptr<AppState>> meter_state(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->store) return fail(argument_error(call.command, "state", "state not managed"));
    return state;
}

}  // namespace

Result<std::string> get_dps_snapshot(const CommandCall& call) {
    auto state = meter_state(call);
    if (!state) return fail(state.error());
    AppState& app = **state;
    // Takes and releases the store's write lock and the checklist's by itself.
    store::refresh_own_combat_power(*app.store);
    analysis::DpsSnapshot snapshot;
    {
        // Held only while computing, not while serialising. Without a calculator the default
        // snapshot is sent.
        std::lock_guard lock(app.calculator.mutex);
        if (app.calculator.value) analysis::compute_dps_snapshot(snapshot, *app.calculator.value);
    }
    // Relaxed order is enough because the flag stands alone: no other data is handed over through
    // it.
    app.pvp_mode.store(snapshot.target_mode == "pvpTargets", std::memory_order_relaxed);
    std::string text;
    text.reserve(128);
    analysis::serialize_dps_snapshot(snapshot, text);
    return text;
}

Result<std::string> get_pvp_teams(const CommandCall& call) {
    auto state = meter_state(call);
    if (!state) return fail(state.error());
    AppState& app = **state;
    analysis::PvpTeamSnapshot snapshot;
    if (app.pvp_mode.load(std::memory_order_relaxed)) {
        snapshot = analysis::pvp_roster_query(*app.store, store::store_now_ms());
    }
    std::string text;
    text.reserve(128);
    analysis::serialize_pvp_team_snapshot(snapshot, text);
    return text;
}

Result<std::string> get_pvp_snapshot(const CommandCall& call) {
    auto state = meter_state(call);
    if (!state) return fail(state.error());
    AppState& app = **state;
    // A borrowed pointer, null when there are no language tables or they hold no skill names.
    const i18n::SkillNameTable* names = app.language_tables ? app.language_tables->skill_names.get() : nullptr;
    const analysis::PvpSummary summary = analysis::pvp_snapshot_tick(*app.store, names);
    std::string text;
    text.reserve(128);
    analysis::serialize_pvp_summary(summary, text);
    return text;
}

}  // namespace app
