#pragma once
// The combat-assist panel windows as the commands that change their inputs
// ask for them.

#include <optional>

namespace app {

class AppHandle;

// Stores a given panel flag ("assist.targetStats", "assist.pvpTeams"), then
// brings the assist panels in line with `enabled`, the stored assist
// settings and the calculator's PvP view. The panel windows themselves
// belong to the overlay windows, which are not built yet: until then only
// the flags are stored.
void apply_combat_assist_overlay(AppHandle& app, bool enabled, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams);

}  // namespace app
