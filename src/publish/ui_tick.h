#pragma once
// The pieces of the 500 ms UI tick that need nothing of the application:
// the pacing, the timing report, the ping payload, the world-event and
// PvP-team payloads, the automatic assist preset step and the rule for
// storing the main window's position. app/ui_tick_wiring wires them to the state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace analysis {
struct PvpTeamSnapshot;
}
namespace store {
struct DataStorage;
struct WorldEventSpawn;
}  // namespace store

namespace publish {

inline constexpr std::chrono::milliseconds kTickPeriod{500};

// The 500 ms grid from the loop's start: tick n is due at start + n × 500 ms.
class TickGrid {
public:
    explicit TickGrid(std::chrono::steady_clock::time_point start) : start_(start) {}
    // On a grid laid from `origin`, starting at its first point at or after `now`.
    TickGrid(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point now)
        : start_(origin), n_(now <= origin ? 0 : static_cast<uint64_t>((now - origin - std::chrono::nanoseconds(1)) / kTickPeriod + 1)) {}
    // The due time of the next tick; a tick whose time has passed runs at
    // once, so late ticks run back to back and the grid never shifts.
    std::chrono::steady_clock::time_point next_due() { return start_ + kTickPeriod * static_cast<int64_t>(n_++); }

private:
    std::chrono::steady_clock::time_point start_;
    uint64_t n_ = 0;
};

// The process's one grid origin: the task workers' periodic duties (the
// tick, the dock, the performance profile, the pet map) wait for points of
// the same grid, so one timer expiry serves them all.
std::chrono::steady_clock::time_point shared_grid_origin();

// The first point after `now` of the shared grid's `step` subdivision
// (`step` divides 500 ms).
std::chrono::steady_clock::time_point next_shared_point(std::chrono::steady_clock::time_point now,
                                                        std::chrono::milliseconds step = kTickPeriod);

// The clock the pacing reads and waits on; tests give a fake one.
struct TickClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};

// Runs `tick` on the 500 ms grid from now: tick n is due at start + n × 500
// ms; a late tick's successors that fell due run back to back, none dropped,
// the grid never shifted. Runs `count` ticks, or forever without one.
void run_tick_schedule(const TickClock& clock, const std::function<void()>& tick,
                       std::optional<uint64_t> count = std::nullopt);

// "Slow: lock=…" when the total passed 200 ms; times in whole ms since the
// snapshot step started (lock wait, end of the computation, end of the pushes).
std::optional<std::string> slow_tick_line(int64_t lock_ms, int64_t computed_ms, int64_t total_ms,
                                          uint64_t damage_generation);

// The "ping-update" payload: the ping as an integer, or null.
std::string ping_update_payload(std::optional<uint32_t> ping_ms);

// One "world-event" payload: kind, mobCode, name, then hiddenCube when the
// notice has a marker.
std::string serialize_world_event(const store::WorldEventSpawn& notice);

// Empties the store's world-event queue under its lock and emits one
// "world-event" per notice, oldest first, after the lock is released.
void push_world_events(store::DataStorage& store,
                       const std::function<void(std::string_view event, std::string_view payload)>& emit);

// The "pvp-team-snapshot" payload: {"teams", "viewportHeight"} with the keys
// of every object in byte order; non-finite floats are null.
std::string serialize_pvp_team_push(const analysis::PvpTeamSnapshot& teams, double viewport_height);

// "[PVP_STATUS_PUSH] at=… local=… hp=Some(…)|None dead=Some(…)|None own=… opponents=…".
std::string pvp_status_line(const analysis::PvpTeamSnapshot& teams);

// The main window's position is stored only when both coordinates are
// −9999 or more and differ from what is stored.
bool position_storable(int32_t x, int32_t y);

// The assist presets as the automatic step reads them.
struct PresetStore {
    std::map<std::string, std::string> bindings;  // character key → preset name
    std::set<std::string> profiles;               // preset names
};

struct AutoPresetHooks {
    std::mutex* preset_storage_lock = nullptr;
    std::function<Result<PresetStore>()> load;
    std::function<Status(const PresetStore&, const std::string& name)> apply;
    std::function<void()> emit_applied;
};

// The character key seen last; lives for the process.
struct LastAutoPreset {
    std::mutex mutex;
    std::optional<std::string> key;
};

// Applies the bound preset once each time the played character changes.
// Answers the name of the preset applied, if any.
std::optional<std::string> run_auto_preset(const std::optional<std::string>& character_key, LastAutoPreset& last,
                                           const AutoPresetHooks& hooks);

}  // namespace publish
