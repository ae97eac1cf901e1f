#pragma once
// The combat-assist panel windows as the application drives them: the hooks
// the overlay windows take from it, and the switch that the commands, the
// target mode and the start-up restore call.

#include <optional>
#include <string_view>

#include "app/command_table.h"
#include "overlay/assist_panels.h"

namespace app {

class AppHandle;

// Settings, profile gates, the game window, the foreground tests, the two
// panel sets of the state and the fitting of a panel into the game.
overlay::AssistHooks assist_hooks(AppHandle& app);

// Stores a given panel flag ("assist.targetStats", "assist.pvpTeams"), then
// opens, shows, hides or destroys the panel windows to match `enabled`, the
// stored assist settings and the PvP target mode.
void apply_combat_assist_overlay(AppHandle& app, bool enabled, std::optional<bool> target_stats,
                                 std::optional<bool> pvp_teams);

// Sent to every page with the live toasts ("get_notify_toasts"' answer)
// whenever a toast is pushed.
inline constexpr std::string_view kNotifyToastsEvent = "notify-toasts";

// The panel, notification and toast commands; each answers null.
Result<std::string> set_combat_assist_overlay_command(const CommandCall& call);
Result<std::string> set_combat_assist_lock_command(const CommandCall& call);
Result<std::string> set_combat_assist_size_command(const CommandCall& call);
Result<std::string> combat_assist_start_drag_command(const CommandCall& call);
Result<std::string> reset_combat_assist_positions_command(const CommandCall& call);
Result<std::string> place_target_stats_command(const CommandCall& call);
Result<std::string> push_notify_toast_command(const CommandCall& call);
// The live toasts, oldest first.
Result<std::string> get_notify_toasts_command(const CommandCall& call);
Result<std::string> set_notify_overlay_command(const CommandCall& call);
Result<std::string> set_notify_lock_command(const CommandCall& call);
Result<std::string> reset_notify_position_command(const CommandCall& call);

}  // namespace app
