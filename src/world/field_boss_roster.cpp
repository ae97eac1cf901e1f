/*
 * Builds the field boss lists and writes them as JSON. Rows combine three sources: the catalogue
 * with its fixed spawn times, the recorded timers in the inputs, and, for the roster only, live
 * sightings from the store. The schedule lists bosses with a known time, sorted by it; the roster
 * keeps every catalogue boss in catalogue order. collect_field_boss_timers and read_store each
 * copy shared state out under its lock, so rows are built without holding one.
 */
#include "world/field_boss_roster.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/json_writer.h"
#include "gamedata/field_boss.h"
#include "store/data_storage.h"
#include "store/identities.h"
#include "store/registry.h"

namespace world {
namespace {

// Fills only what the catalogue and the name table know; times, source and flags are left to the
// callers.
FieldBossEntry row_of(const FieldBossInputs& inputs, const gamedata::FieldBoss& boss) {
    FieldBossEntry row;
    row.code = boss.code;
    row.name = field_boss_display_name(inputs.names, boss.code);
    row.region = boss.region;
    row.regionName = gamedata::field_boss_region_name(boss.region, inputs.language);
    return row;
}

std::optional<int64_t> next_fixed_start(const FieldBossInputs& inputs, const gamedata::FieldBoss& boss) {
    if (!boss.spawn) return std::nullopt;
    return gamedata::next_start_ms(*boss.spawn, inputs.now_ms, inputs.offset_minutes);
}

struct StoreView {
    std::optional<store::MapVisit> visit;
    std::optional<uint16_t> server;
    std::map<int32_t, int64_t> sightings;
};

// Live boss entities seen within the last two minutes, since the later of
// the own character's bind time and the map entry.
StoreView read_store(store::StoreLock& store, int64_t now_ms) {
    StoreView view;
    view.server = store::store_server_id(store);
    std::shared_lock lock(store.mutex);
    const auto& s = store.data;
    view.visit = s.map_visit;
    // Without a server no sightings are gathered, but the map visit is still returned.
    if (!view.server) return view;
    // Sightings from before the floor belong to an earlier character or map: with a bind at 1000
    // and a map entry at 5000, one at 4000 is ignored.
    const int64_t floor = std::max(s.last_own_char_ms, view.visit ? view.visit->entered_at_ms : int64_t{0});
    for (const auto& [entity, code] : s.boss_mob_codes) {
        const auto seen = s.hp_updated_ms.find(entity);
        if (seen == s.hp_updated_ms.end()) continue;
        const int64_t t = seen->second;
        // Both ends are inclusive, so a sighting exactly kSightingMaxAgeMs old still counts, while
        // one later than now does not.
        if (t < floor || t > now_ms || now_ms - t > kSightingMaxAgeMs) continue;
        const auto hp = s.current_hp.find(entity);
        // An entity with no recorded health is treated like one at zero and skipped.
        if (hp == s.current_hp.end() || hp->second <= 0) continue;
        if (s.dead.contains(entity) || s.confirmed_kills.contains(entity)) continue;
        auto [it, added] = view.sightings.emplace(static_cast<int32_t>(code), t);
        // Several entities can share one boss code; the latest sighting stands for them all.
        if (!added) it->second = std::max(it->second, t);
    }
    return view;
}

}  // namespace

BossTimers collect_field_boss_timers() {
    std::lock_guard lock(store::field_boss_timers_mutex());
    const auto& timers = store::field_boss_timers();
    if (!timers.initialised) return {};
    // Only the timers of the current scope are returned, as a copy the caller can read after the
    // mutex is released.
    auto it = timers.timers.find(store::timer_scope_key(timers));
    return it == timers.timers.end() ? BossTimers{} : it->second;
}

std::string field_boss_display_name(const store::NpcNameTable* names, int32_t code) {
    if (names) {
        std::string name = store::npc_name_of(*names, static_cast<store::MobCode>(code));
        if (!name.empty()) return name;
    }
    // Used when there is no table or it has no name for the code, so 42 becomes "#42" and a row
    // never lacks a name.
    return "#" + std::to_string(code);
}

std::optional<std::string> home_zone_of_server(std::optional<uint16_t> server_id) {
    if (!server_id) return std::nullopt;
    // Integer division groups servers by thousands: 1000 to 1999 give 1, 2000 to 2999 give 2.
    switch (*server_id / 1000) {
        case 1: return "verteron";
        case 2: return "altgard";
        default: return std::nullopt;
    }
}

std::vector<FieldBossEntry> build_field_boss_schedule_rows(const FieldBossInputs& inputs) {
    std::vector<FieldBossEntry> rows;
    for (const auto& boss : gamedata::field_boss_catalogue(inputs.global).bosses) {
        std::optional<int64_t> spawn;
        // A recorded timer wins only while it lies in the future; one equal to now already gives
        // way to the fixed schedule.
        if (auto timer = inputs.timers.find(boss.code);
            timer != inputs.timers.end() && timer->second.spawnAtMs > inputs.now_ms) {
            spawn = timer->second.spawnAtMs;
        } else {
            spawn = next_fixed_start(inputs, boss);
        }
        // Every row kept therefore has a time, which the sort below relies on when it dereferences
        // spawnAtMs.
        if (!spawn) continue;
        FieldBossEntry row = row_of(inputs, boss);
        row.spawnAtMs = spawn;
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const FieldBossEntry& a, const FieldBossEntry& b) {
        // Equal times are ordered by code, so bosses 7 and 3 both due at 500 come out as 3, then
        // 7.
        return std::pair(*a.spawnAtMs, a.code) < std::pair(*b.spawnAtMs, b.code);
    });
    return rows;
}

// Works in two passes: the first sets a planned time for each boss, the second overlays location,
// timer state and live sightings. read_store locks store.mutex, so the caller must not already
// hold it.
std::vector<FieldBossEntry> build_field_boss_roster_rows(const FieldBossInputs& inputs, store::StoreLock& store) {
    std::vector<FieldBossEntry> rows;
    const auto& catalogue = gamedata::field_boss_catalogue(inputs.global);
    for (const auto& boss : catalogue.bosses) {
        FieldBossEntry row = row_of(inputs, boss);
        const auto next = next_fixed_start(inputs, boss);
        auto timer = inputs.timers.find(boss.code);
        // A recorded time of 0 counts as no time and falls back to the fixed schedule.
        if (timer != inputs.timers.end() && timer->second.spawnAtMs != 0) {
            // With now at 1000 and a timer at 900, a next start at 5000 gives 5000; without a next
            // start the row keeps 900.
            const int64_t v = timer->second.spawnAtMs;
            // A past time stands only for a boss without a next fixed start.
            row.spawnAtMs = v <= inputs.now_ms && next ? *next : v;
        } else {
            row.spawnAtMs = next;
        }
        rows.push_back(std::move(row));
    }

    // One reading serves all rows, so they agree on map, server and sightings.
    const StoreView view = read_store(store, inputs.now_ms);
    const auto home = home_zone_of_server(view.server);
    for (auto& row : rows) {
        // With no server, or one without a known zone, no row is marked as home.
        row.homeLocation = home && row.region == *home;
        row.currentLocation =
            view.visit && gamedata::is_field_boss_of_map(row.code, static_cast<int32_t>(view.visit->map_id), inputs.global);
        const store::BossTimer* timer = nullptr;
        if (auto it = inputs.timers.find(row.code); it != inputs.timers.end()) {
            timer = &it->second;
            row.source = timer->shared ? "shared" : "local";
            // The timer packet records a boss that is up with both times set
            // to its arrival.
            row.isSpawned = timer->spawnAtMs == timer->seenAtMs;
            // The first pass may have replaced this arrival time with the next fixed start, so it
            // is put back for a boss that is up.
            if (row.isSpawned) row.spawnAtMs = timer->spawnAtMs;
        }
        // When the current map is known, sightings apply only to bosses of that map; otherwise
        // they apply to any boss.
        if (view.sightings.empty() || (view.visit && !row.currentLocation)) continue;
        const auto seen = view.sightings.find(row.code);
        if (seen == view.sightings.end()) continue;
        // A sighting older than the timer record is outdated: with the record seen at 2000, one at
        // 1500 is ignored and one at 2000 counts.
        if (timer && timer->spawnAtMs != 0 && seen->second < timer->seenAtMs) continue;
        row.isSpawned = true;
        // The sighting overrides the timer: the time becomes when the boss was last seen, and a
        // "shared" source turns "local".
        row.spawnAtMs = seen->second;
        row.source = "local";
    }
    return rows;
}

// Every field is passed to the writer for each entry, including spawnAtMs when it holds no value.
void serialize_field_boss_entry(common::json::Writer& out, const FieldBossEntry& entry) {
    out.begin_object();
    out.field("code", entry.code);
    out.field("name", entry.name);
    out.field("region", entry.region);
    out.field("regionName", entry.regionName);
    out.field("spawnAtMs", entry.spawnAtMs);
    out.field("source", entry.source);
    out.field("isSpawned", entry.isSpawned);
    out.field("currentLocation", entry.currentLocation);
    out.field("homeLocation", entry.homeLocation);
    out.end_object();
}

// Keeps the order of `entries`, so the schedule's sorting carries over into the text.
std::string serialize_field_boss_entries(const std::vector<FieldBossEntry>& entries) {
    std::string text;
    common::json::Writer out(text);
    out.begin_array();
    for (const auto& entry : entries) serialize_field_boss_entry(out, entry);
    out.end_array();
    return text;
}

}  // namespace world
