#pragma once
// The 500 ms UI tick: the meter snapshot and every push of the live view.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command_table.h"
#include "common/runtime.h"
#include "common/result.h"
#include "overlay/window_rules.h"
#include "publish/ui_tick.h"

namespace analysis {
struct DpsSnapshot;
}

namespace app {

class AppHandle;
struct AppState;

// Writes the snapshot and emits it as "dps-update" to every page.
Status emit_dps_update(AppHandle& app, const analysis::DpsSnapshot& snapshot);

// The PvP-teams panel's push, called by the panel pass for the panel of kind
// "pvpTeams" when its window exists, the panel is enabled and wanted on
// screen: the team view at now, "[PVP_STATUS_PUSH]" every tenth tick while
// the debug file is on, and "pvp-team-snapshot" to that window only.
// `game_client_height` is the game window's client height in pixels.
void push_pvp_team_snapshot(AppHandle& app, const std::string& label, uint64_t tick, double game_client_height);

// The PvP tool window's feed: while "tool_pvp" exists and is shown, the PvP
// summary as "pvp-snapshot" to that window only; nothing otherwise.
void push_pvp_summary(AppHandle& app, AppState& state);

// Waits for the next point of the shared grid's `step` subdivision, so the
// periodic duties of the task workers wake together.
asio::awaitable<void> sleep_to_shared_point(std::chrono::milliseconds step = publish::kTickPeriod);

// How the headless tick runs its meter pass: keeping only the state a full
// pass leaves behind (the view owed until `build_owed_view`), or in full.
enum class HeadlessPasses : uint8_t { StateOnly, Full };

// What the loop keeps between ticks.
struct UiTickState {
    uint64_t tick = 0;
    publish::LastAutoPreset last_auto_preset;
    overlay::OverlayRuleState window_rules;
    // The "dps-update" and "ping-update" payloads last sent: an equal one is
    // not sent again (pages read the current value by command when they open).
    std::optional<std::string> last_dps_payload;
    std::optional<std::string> last_ping_payload;
    // The rules' view of the desktop; the X desktop unless a test set one.
    std::unique_ptr<overlay::RulesDesktop> desktop;
    // How the headless tick runs its meter pass, and the tick (number and
    // time) whose pass last owed its view.
    HeadlessPasses headless_passes = HeadlessPasses::StateOnly;
    struct OwedView {
        uint64_t tick = 0;
        int64_t at_ms = 0;
    };
    std::optional<OwedView> owed_view;
};

// The window rules' hooks on the application.
overlay::WindowRuleHooks window_rule_hooks(AppHandle& app, AppState& state, overlay::RulesDesktop& desktop);

// `test_auto_hide`: {"aion2_foreground":…,"aion2_title":…}; never fails.
Result<std::string> test_auto_hide_command(const CommandCall& call);

// One tick, in the fixed order of its steps; ends early without AppState.
void run_ui_tick(AppHandle& app, UiTickState& state);

// The tick without windows or pages: the steps that change what the
// commands answer (the automatic preset, the checklist save, the meter pass
// and its PvP flag, the world-event queue's emission), none of the pushes
// to pages or the window rules. The pass runs under side hash seeds keyed
// by the tick, and by default keeps the state only (`HeadlessPasses`):
// nothing shows its view until `build_owed_view`.
// With `show`, the pass builds the view and sends it as "dps-update" when it
// changed.
void run_headless_tick(AppHandle& app, UiTickState& state, bool show = false);

// Builds the view the headless ticks owe, as the tick that owed it would
// have: before anything reads the calculator's view after a run of ticks.
void build_owed_view(AppHandle& app, UiTickState& state);

// How long after a packet the capture's ticks keep running: past the
// longest idle window a pass reads (a boss stays the live target for 120 s
// after its last hit), a pass finds what the one before it found.
inline constexpr int64_t kCaptureClockQuietMs = 120'500;

// The live tick's grid laid on a capture's clock (meterctl --pcap, the
// packet-log replay): told the capture time before the packets of that time
// are decoded, it runs every headless tick that fell due on the 500 ms grid
// from the first time it was told, each with its due time as the thread's
// now, as the live program would have run them while the packets arrived.
// A gap longer than `kCaptureClockQuietMs` after a packet is jumped in one
// step: the ticks in it keep their numbers but only the last one runs.
class CaptureClockTicks {
public:
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

    explicit CaptureClockTicks(AppHandle& app, HeadlessPasses passes = HeadlessPasses::StateOnly) : app_(app) {
        state_.headless_passes = passes;
    }
    // The meter follows the ticks: a tick builds its view and sends it as
    // "dps-update" (when it changed) at most once per tick period of
    // `steady_now`, the first at once.
    void show_view(SteadyNow steady_now);
    // Runs the ticks due up to `capture_ms`, then counts the packet of that
    // time as heard.
    void advance_to(int64_t capture_ms);
    // Runs the ticks due up to `capture_ms` for a packet that may decode to
    // nothing: only `heard` restarts the quiet window (the first time told
    // opens it), so lines that give the decoders nothing cost no passes.
    void run_due(int64_t capture_ms);
    void heard(int64_t capture_ms);
    // After the capture: builds the view the ticks owe.
    void finish();
    // Ticks due so far, jumped ones included, and the passes that ran.
    uint64_t ticks() const { return state_.tick; }
    uint64_t passes() const { return passes_; }

private:
    AppHandle& app_;
    UiTickState state_;
    std::optional<int64_t> next_due_ms_;
    std::optional<int64_t> last_heard_ms_;
    uint64_t passes_ = 0;
    SteadyNow steady_now_;
    std::optional<std::chrono::steady_clock::time_point> last_shown_;
};

// Starts the loop as a task on the run time: the first tick at once, then on
// the 500 ms grid. It ends with the run time.
void start_ui_tick_loop(AppHandle& app);

}  // namespace app
