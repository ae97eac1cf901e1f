#pragma once
// The combat-assist commands of the pages: the assist snapshot, the assist
// presets, the game ping and the server clock offset; and the automatic
// preset step of the UI tick.

#include <chrono>
#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace capture {
class PingTracker;
}
namespace publish {
struct LastAutoPreset;
}

namespace app {

class AppHandle;
struct AppState;

Result<std::string> get_combat_assist(const CommandCall& call);
Result<std::string> combat_assist_presets(const CommandCall& call);
Result<std::string> get_ping(const CommandCall& call);
Result<std::string> get_clock_offset_ms(const CommandCall& call);

// The snapshot of one panel (none: everything) as compact JSON.
std::string combat_assist_answer(AppState& state, const std::optional<std::string>& panel);

// The ping at `now`: an integer, or null when none was recorded less than
// 30 whole seconds before.
std::string ping_answer(const capture::PingTracker* tracker, std::chrono::steady_clock::time_point now);

// Sends "assist-preset-applied" with every settings key to every page.
void emit_preset_applied(AppHandle& app, AppState& state);

// The automatic step: applies the preset bound to the played character once
// each time the character changes.
void apply_bound_preset(AppHandle& app, AppState& state, publish::LastAutoPreset& last);

}  // namespace app
