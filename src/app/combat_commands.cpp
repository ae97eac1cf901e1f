#include "app/combat_commands.h"

#include <mutex>

#include "analysis/dps_calculator.h"
#include "analysis/pvp_focus.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "common/json_text.h"
#include "config/settings.h"

namespace app {
namespace {

using analysis::DpsCalculator;

Result<std::shared_ptr<AppState>> calculator_state(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->calculator.value) return fail(argument_error(call.command, "state", "state not managed"));
    return state;
}

// Runs `change` on the calculator under its lock.
template <class F>
Result<std::string> with_calculator(const CommandCall& call, F change) {
    auto state = calculator_state(call);
    if (!state) return fail(state.error());
    std::lock_guard lock((*state)->calculator.mutex);
    DpsCalculator& calc = *(*state)->calculator.value;
    if (!calc.store) return fail(argument_error(call.command, "state", "state not managed"));
    change(calc);
    return std::string(kNullAnswer);
}

}  // namespace

Result<std::string> reset_combat_command(const CommandCall& call) {
    return with_calculator(call, [](DpsCalculator& calc) { analysis::reset_combat(calc); });
}

Result<std::string> restart_target_only_command(const CommandCall& call) {
    const auto reason = call.args.get_optional<std::string>("reason");
    return with_calculator(call, [&](DpsCalculator& calc) { analysis::restart_target_only(calc, reason); });
}

Result<std::string> set_target_mode_command(const CommandCall& call) {
    const auto name = call.args.get<std::string>("mode");
    const auto mode = analysis::target_mode_from_name(name).value_or(analysis::TargetMode::LastHitByMe);
    auto changed = with_calculator(call, [&](DpsCalculator& calc) {
        calc.override_mode = static_cast<uint8_t>(mode);
        analysis::set_pvp_focus(*calc.store,
                                analysis::effective_mode(calc) == static_cast<uint8_t>(analysis::TargetMode::PvpTargets));
        calc.seen_damage_gen = -1;
        calc.pvp_view = name == "pvpTargets" ? 1 : 0;
    });
    if (!changed) return changed;
    auto state = call.app.state<AppState>();
    const bool assist = state->settings && state->settings->get_setting("assist.enabled") == "true";
    apply_combat_assist_overlay(call.app, assist, std::nullopt, std::nullopt);
    return changed;
}

// The mode the user chose ("autoTargets" while the automatic mode decides;
// the snapshot names the mode in force) and the boss-adds switch: what the
// pages need to say why the meter shows what it shows.
Result<std::string> get_target_mode_command(const CommandCall& call) {
    std::string chosen;
    bool boss_adds = true;
    auto read = with_calculator(call, [&](DpsCalculator& calc) {
        chosen = analysis::target_mode_name(calc.override_mode);
        boss_adds = calc.boss_adds_enabled != 0;
    });
    if (!read) return read;
    std::string out = "{\"chosen\":";
    common::json_text::append_string(out, chosen.empty() ? std::string_view("autoTargets") : std::string_view(chosen));
    out += ",\"bossAdds\":";
    out += boss_adds ? "true}" : "false}";
    return out;
}

Result<std::string> set_boss_adds_enabled_command(const CommandCall& call) {
    const bool enabled = call.args.get<bool>("enabled");
    return with_calculator(call, [&](DpsCalculator& calc) {
        calc.boss_adds_enabled = enabled ? 1 : 0;
        // The next pass counts afresh: after a fight no new damage would end
        // the shortcut, and the meter would keep the view of the old switch.
        calc.seen_damage_gen = -1;
    });
}

// The flag changes even when the settings file cannot be written; the
// failure is answered so that the page does not take it as saved.
Result<std::string> set_show_phantom_entities_command(const CommandCall& call) {
    const bool enabled = call.args.get<bool>("enabled");
    auto changed = with_calculator(call, [&](DpsCalculator& calc) { calc.show_phantom_entities = enabled ? 1 : 0; });
    if (!changed) return changed;
    auto state = call.app.state<AppState>();
    if (state->settings) {
        if (auto saved = state->settings->set_setting("vavUzuve.showPhantomEntities", enabled ? "true" : "false");
            !saved) {
            return fail(saved.error());
        }
    }
    return changed;
}

}  // namespace app
