/*
 * Answers three page commands with serialized text: the field-boss schedule, the field-boss roster
 * and the world-event schedule. Each command first takes the store from the managed state and
 * answers the missing-state error without it, while absent settings only lead to defaults. The two
 * field-boss commands share one helper that gathers language, timers, time and server details, and
 * differ in the row builder they pass these to. The world-event command needs no boss names or
 * timers, so it reads the server details directly.
 */
#include "app/field_boss_commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_util.h"
#include "common/clock.h"
#include "config/settings.h"
#include "gamedata/region.h"
#include "gamedata/world_events.h"
#include "services/server_clock.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "world/field_boss_roster.h"
#include "world/world_event_schedule.h"

namespace app {
namespace {

constexpr std::string_view kLanguageKey = "vavUzuve.language";
constexpr std::string_view kRegionKey = "vavUzuve.region";
constexpr std::string_view kOffsetKey = "vavUzuve.serverUtcOffsetMinutes";

struct ServerClockView {
    int32_t offset_minutes = 0;
    bool global = false;
    std::optional<uint16_t> server;
};

// Null `settings` counts as both settings unset, so the region and offset rules still run, on
// empty values. The server id is read before the global check, which takes it together with the
// region.
ServerClockView server_view(const config::Settings* settings, store::StoreLock& store, int64_t now_ms) {
    ServerClockView view;
    const auto region = settings ? settings->get_setting(kRegionKey) : std::nullopt;
    const auto offset = settings ? settings->get_setting(kOffsetKey) : std::nullopt;
    view.server = store::store_server_id(store);
    view.offset_minutes = gamedata::server_utc_offset_minutes(region, offset, now_ms);
    view.global = gamedata::is_global_service(view.server, region);
    return view;
}

// The field-boss commands run on the plain system clock: no server-clock
// offset, and never a replay's per-thread time.
Result<world::FieldBossInputs> field_boss_inputs(const CommandCall& call, store::StoreLock& store,
                                                 std::shared_ptr<store::NpcNameTable>& names) {
    // `inputs.names` is a bare pointer, so the table's owner goes out through `names`, which the
    // caller must keep until its rows are built. Without an AppState the pointer stays null. No
    // path here returns an error, which is why the callers dereference the result unchecked.
    const auto settings = call.app.state<config::Settings>();
    if (auto state = call.app.state<AppState>()) names = state->npc_names;
    world::FieldBossInputs inputs;
    inputs.language = (settings ? settings->get_setting(kLanguageKey) : std::nullopt).value_or("en");
    inputs.timers = world::collect_field_boss_timers();
    // Read once, so the UTC offset and the rows are worked out for the same instant.
    inputs.now_ms = common::unix_time_ms();
    const auto view = server_view(settings.get(), store, inputs.now_ms);
    inputs.offset_minutes = view.offset_minutes;
    inputs.global = view.global;
    inputs.names = names.get();
    return inputs;
}

}  // namespace

Result<std::string> get_field_boss_schedule(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    if (!store) return missing_state(call);
    std::shared_ptr<store::NpcNameTable> names;
    auto inputs = field_boss_inputs(call, *store, names);
    return world::serialize_field_boss_entries(world::build_field_boss_schedule_rows(*inputs));
}

Result<std::string> get_field_boss_roster(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    if (!store) return missing_state(call);
    std::shared_ptr<store::NpcNameTable> names;
    auto inputs = field_boss_inputs(call, *store, names);
    return world::serialize_field_boss_entries(world::build_field_boss_roster_rows(*inputs, *store));
}

Result<std::string> get_world_event_schedule(const CommandCall& call) {
    auto store = call.app.state<store::StoreLock>();
    if (!store) return missing_state(call);
    const auto settings = call.app.state<config::Settings>();
    // Event times follow the game servers' clock, so the server-clock offset
    // applies here (unlike the field-boss commands).
    const int64_t now = common::unix_time_ms() + services::clock_offset_ms();
    // The UTC offset, the war start and the event starts all take this one `now`: a clock offset
    // of 1500 ms moves all three by 1.5 s.
    const auto view = server_view(settings.get(), *store, now);
    // The flag that picks the catalogue is also passed to `world_event_starts` below, so the two
    // must come from the same view.
    const auto& catalogue =
        view.global ? gamedata::load_global_world_event_schedule() : gamedata::load_world_event_schedule();
    const auto war = world::known_artifact_war_start(view.server, now);
    return gamedata::serialize_world_event_starts(
        gamedata::world_event_starts(catalogue, view.global, now, view.offset_minutes, war));
}

}  // namespace app
