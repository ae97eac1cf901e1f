/*
 * Paces the UI tick and builds the text that the tick pushes out. run_tick_schedule takes its due
 * times from a TickGrid, while next_shared_point works on the one process-wide grid origin. The
 * serialisers write JSON by hand into a single string, so the order of their calls is the order of
 * the keys. The two steps that share state, push_world_events and run_auto_preset, take the locks
 * they need themselves.
 */
#include "publish/ui_tick.h"

#include <cmath>
#include <utility>
#include <vector>

#include "analysis/pvp_roster.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "store/data_storage.h"
#include "store/pet_map_snapshot.h"

namespace publish {
namespace {

using namespace common::json_text;

// The panel's copy of a team: keys in byte order, numbers as the rest of the
// tick document lays them out.
void write_side(std::string& out, const analysis::PvpTeam& side) {
    // Appends to the same string the caller is building, so the team lands in place as the value
    // of the key just written.
    common::json::Writer w(out, common::json::Writer::Style::Sorted, common::kGeneralWriterRange);
    write_value(w, side);
}

}  // namespace

std::chrono::steady_clock::time_point shared_grid_origin() {
    // A function-local static is initialised once, even with concurrent first calls, so the first
    // caller fixes the origin for all later ones.
    static const auto origin = std::chrono::steady_clock::now();
    return origin;
}

std::chrono::steady_clock::time_point next_shared_point(std::chrono::steady_clock::time_point now,
                                                        std::chrono::milliseconds step) {
    const auto origin = shared_grid_origin();
    if (now < origin) return origin;
    // The division rounds down and the 1 makes the result strictly later than now. With a step of
    // 500 ms, 1200 ms after the origin gives 2 + 1 = 3, so 1500 ms; exactly 1000 ms also gives
    // 1500 ms, so a worker woken on a point does not get that point again.
    const auto steps = (now - origin) / step + 1;
    return origin + step * steps;
}

void run_tick_schedule(const TickClock& clock, const std::function<void()>& tick, std::optional<uint64_t> count) {
    TickGrid grid(clock.now());
    for (uint64_t n = 0; !count || n < *count; ++n) {
        const auto due = grid.next_due();
        // Tick 0 is due at once. If it takes 1200 ms, ticks 1 and 2 (due at 500 and 1000 ms) run
        // without sleeping and tick 3 waits for 1500 ms.
        if (clock.now() < due) clock.sleep_until(due);
        tick();
    }
}

std::optional<std::string> slow_tick_line(int64_t lock_ms, int64_t computed_ms, int64_t total_ms,
                                          uint64_t damage_generation) {
    // The three times are running totals, so the phases are differences: lock 20, computed 150 and
    // total 230 print as lock=20, calc=130, emit=80. A total of exactly 200 gives no line.
    if (total_ms <= 200) return std::nullopt;
    return "Slow: lock=" + std::to_string(lock_ms) + "ms calc=" + std::to_string(computed_ms - lock_ms) +
           "ms emit=" + std::to_string(total_ms - computed_ms) + "ms total=" + std::to_string(total_ms) +
           "ms gen=" + std::to_string(damage_generation);
}

std::string ping_update_payload(std::optional<uint32_t> ping_ms) {
    if (!ping_ms) return "null";
    return std::to_string(static_cast<int32_t>(*ping_ms));
}

std::string serialize_world_event(const store::WorldEventSpawn& notice) {
    std::string out;
    out.reserve(96);
    out += '{';
    append_key(out, "kind");
    append_string(out, notice.kind);
    append_member(out, "mobCode");
    append_int(out, static_cast<int32_t>(notice.mob_code));
    append_member(out, "name");
    append_string(out, notice.name);
    // Without a marker the key is left out, not written as null.
    if (notice.hidden_cube) {
        append_member(out, "hiddenCube");
        store::append_map_marker(out, *notice.hidden_cube);
    }
    out += '}';
    return out;
}

void push_world_events(store::DataStorage& store,
                       const std::function<void(std::string_view event, std::string_view payload)>& emit) {
    std::vector<store::WorldEventSpawn> notices;
    {
        std::unique_lock lock(store.world_event_lock);
        // The swap keeps the lock short and leaves the queue empty. Emitting under the lock would
        // hold up threads that queue notices, and would deadlock if emit queued one itself.
        notices.swap(store.world_events);
    }
    for (const auto& notice : notices) emit("world-event", serialize_world_event(notice));
}

// Nothing sorts these keys afterwards, so a new one must be inserted at its place in byte order;
// "own" comes before "ownPartyGroups" because a prefix sorts first.
std::string serialize_pvp_team_push(const analysis::PvpTeamSnapshot& t, double viewport_height) {
    std::string out;
    out.reserve(512);
    out += '{';
    append_key(out, "teams");
    out += '{';
    append_key(out, "activeMs");
    append_int(out, t.active_ms);
    append_member(out, "localId");
    append_int(out, t.local_id);
    append_member(out, "matchKey");
    append_optional_int(out, t.match_key);
    append_member(out, "nowMs");
    append_int(out, t.now_ms);
    append_member(out, "opponents");
    write_side(out, t.opponents);
    append_member(out, "own");
    write_side(out, t.own);
    append_member(out, "ownPartyGroups");
    out += '[';
    for (size_t g = 0; g < t.own_party_groups.size(); ++g) {
        if (g) out += ',';
        out += '[';
        for (size_t i = 0; i < t.own_party_groups[g].size(); ++i) {
            if (i) out += ',';
            append_string(out, t.own_party_groups[g][i]);
        }
        out += ']';
    }
    out += ']';
    append_member(out, "rosterConfirmed");
    append_bool(out, t.roster_confirmed);
    append_member(out, "truncated");
    append_bool(out, t.truncated);
    out += '}';
    append_member(out, "viewportHeight");
    append_double(out, viewport_height);
    out += '}';
    return out;
}

// The local player is looked up among the own team only. When absent, both hp and dead read None;
// when present without a known hp, only hp does.
std::string pvp_status_line(const analysis::PvpTeamSnapshot& t) {
    const analysis::PvpTeamMember* own = nullptr;
    for (const auto& m : t.own.members) {
        if (m.id == t.local_id) {
            own = &m;
            break;
        }
    }
    std::string hp = own && own->hp ? "Some(" + std::to_string(*own->hp) + ")" : "None";
    std::string dead = own ? std::string(own->dead ? "Some(true)" : "Some(false)") : "None";
    return "[PVP_STATUS_PUSH] at=" + std::to_string(t.now_ms) + " local=" + std::to_string(t.local_id) + " hp=" + hp +
           " dead=" + dead + " own=" + std::to_string(t.own.members.size()) +
           " opponents=" + std::to_string(t.opponents.members.size());
}

// The bound itself is allowed, so -9999 passes and -10000 does not; one coordinate below it
// refuses the pair.
bool position_storable(int32_t x, int32_t y) { return x >= -9999 && y >= -9999; }

std::optional<std::string> run_auto_preset(const std::optional<std::string>& character_key, LastAutoPreset& last,
                                           const AutoPresetHooks& hooks) {
    if (!character_key || !hooks.load) return std::nullopt;
    std::unique_lock<std::mutex> storage_lock;
    // The storage lock is taken before last.mutex, and both are held until the return. Other code
    // that needs both must keep this order or risk a deadlock.
    if (hooks.preset_storage_lock) storage_lock = std::unique_lock(*hooks.preset_storage_lock);
    std::lock_guard guard(last.mutex);
    auto presets = hooks.load();
    if (!presets) return std::nullopt;
    if (last.key == character_key) return std::nullopt;
    // Recorded after a successful load, so a failed load is tried again on the next call, but
    // before the binding is looked up, so a character without a usable preset is not tried again
    // until the key changes. Playing A, B, then A applies A's preset twice.
    last.key = character_key;
    auto binding = presets->bindings.find(*character_key);
    if (binding == presets->bindings.end()) return std::nullopt;
    if (!presets->profiles.contains(binding->second)) return std::nullopt;
    if (!hooks.apply || !hooks.apply(*presets, binding->second)) return std::nullopt;
    if (hooks.emit_applied) hooks.emit_applied();
    return binding->second;
}

}  // namespace publish
