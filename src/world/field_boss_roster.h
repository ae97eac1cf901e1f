#pragma once
// What the pages learn about field bosses: the coming spawns, soonest first,
// and the roster of every catalogue boss with its best known spawn time,
// where that time came from, whether the boss is up, and whether it lives in
// the player's zone or home zone. Built from the catalogue's fixed
// schedules, the timer store's current scope and, for the roster, live
// sightings in the combat store.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/field_boss_timers.h"

namespace common::json {
class Writer;
}

namespace store {
struct NpcNameTable;
struct StoreLock;
}  // namespace store

namespace world {

struct FieldBossEntry {
    int32_t code = 0;
    std::string name;
    std::string region;
    std::string regionName;
    std::optional<int64_t> spawnAtMs;
    std::optional<std::string> source;  // "local", "shared" or none
    bool isSpawned = false;
    bool currentLocation = false;
    bool homeLocation = false;

    bool operator==(const FieldBossEntry&) const = default;
};

// A boss seen alive in the combat store longer ago than this is not up.
inline constexpr int64_t kSightingMaxAgeMs = 120'000;

using BossTimers = std::map<int32_t, store::BossTimer>;

// A copy of the timers under the timer store's current scope key; empty
// while the store has not been initialised (this read does not initialise it).
BossTimers collect_field_boss_timers();

// The NPC name the table holds for the code, else "#" and the code.
std::string field_boss_display_name(const store::NpcNameTable* names, int32_t code);

// What one call works from; `now_ms` is the plain system clock.
struct FieldBossInputs {
    BossTimers timers;
    int64_t now_ms = 0;
    int32_t offset_minutes = 0;
    std::string language = "en";
    bool global = false;
    const store::NpcNameTable* names = nullptr;
};

// Every catalogue boss with a timer ahead of now, else a next fixed start;
// sorted by spawn time, then code.
std::vector<FieldBossEntry> build_field_boss_schedule_rows(const FieldBossInputs& inputs);

// Every catalogue boss, in catalogue order.
std::vector<FieldBossEntry> build_field_boss_roster_rows(const FieldBossInputs& inputs, store::StoreLock& store);

// The keys in the order "code", "name", "region", "regionName",
// "spawnAtMs", "source", "isSpawned", "currentLocation", "homeLocation".
void serialize_field_boss_entry(common::json::Writer& out, const FieldBossEntry& entry);
std::string serialize_field_boss_entries(const std::vector<FieldBossEntry>& entries);

// The home zone of an own server id: 1xxx "verteron", 2xxx "altgard".
std::optional<std::string> home_zone_of_server(std::optional<uint16_t> server_id);

}  // namespace world
