#include "app/assist_overlay.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace app {

void apply_combat_assist_overlay(AppHandle& app, bool, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams) {
    auto state = app.state<AppState>();
    if (!state || !state->settings) return;
    auto store_flag = [&](const char* key, std::optional<bool> value) {
        if (!value) return;
        if (auto saved = state->settings->set_setting(key, *value ? "true" : "false"); !saved) {
            LOG_WARN("movrix_dps_lib::overlay", "[ASSIST_OVERLAY] {} not saved: {}", key, saved.error());
        }
    };
    store_flag("assist.targetStats", target_stats);
    store_flag("assist.pvpTeams", pvp_teams);
}

}  // namespace app
