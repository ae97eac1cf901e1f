#pragma once
// The field-boss timer store: for every server scope the player has played
// on, when each field boss is expected to spawn; kept across restarts in
// "field_boss_timers_v2.json", with the timer packet's opcode override in
// "field_boss_opcode.txt" (both in the data folder).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "gamedata/game_servers.h"

namespace store {

struct StoreLock;

inline constexpr const char* kFieldBossTimersFileName = "field_boss_timers_v2.json";
inline constexpr const char* kFieldBossOpcodeFileName = "field_boss_opcode.txt";
inline constexpr uint16_t kDefaultFieldBossTimerOpcode = 401;  // wire bytes 01 91

inline constexpr int64_t kTimerSeenMaxAgeMs = 1'209'600'000;    // 14 days
inline constexpr int64_t kTimerSeenMaxAheadMs = 120'000;        // 2 minutes
inline constexpr int64_t kTimerSpawnMaxAgeMs = 691'200'000;     // 8 days
inline constexpr int64_t kTimerSpawnMaxAheadMs = 2'592'000'000;  // 30 days

struct BossTimer {
    int32_t mapId = 0;
    int64_t spawnAtMs = 0;  // 0: no spawn time recorded
    int64_t seenAtMs = 0;
    bool shared = false;

    bool operator==(const BossTimer&) const = default;
};

// Scope key ("EU:1301") -> boss code -> timer.
using TimerScopes = std::map<std::string, std::map<int32_t, BossTimer>>;

struct LocalSighting {
    int64_t spawnAtMs = 0;
    int64_t seenAtMs = 0;
    int32_t code = 0;
    int32_t mapId = 0;
};

// The process-wide store.
struct FieldBossTimerStore {
    bool initialised = false;
    std::optional<gamedata::ServerScope> bound_scope;
    std::optional<std::filesystem::path> timers_file;
    std::optional<std::filesystem::path> data_folder;
    TimerScopes timers;
    std::map<int32_t, LocalSighting> local_sightings;
    int64_t last_save_ms = 0;
    uint16_t timer_opcode = kDefaultFieldBossTimerOpcode;
    bool changed = false;
};

// The store and its mutex; hold the mutex for one operation only.
std::mutex& field_boss_timers_mutex();
FieldBossTimerStore& field_boss_timers();

// The timers file as written: {"scopes": {key: {code: BossTimer}}}. Any
// error (a missing required key, a key given twice, a wrong type) fails it
// whole.
Result<TimerScopes> parse_field_boss_timers(std::string_view text);

// A decimal unsigned 16-bit number: an optional "+", then digits only.
std::optional<uint16_t> parse_u16_decimal(std::string_view text);

// Keeps the scopes whose key is "<region>:<server id>" forming a valid
// server scope, and in them the timers of field bosses of their map that
// were seen within 14 days (and at most 2 minutes ahead) and whose spawn
// time, when recorded, lies within 8 days back and 30 days ahead. Scopes
// left empty are dropped.
TimerScopes filter_field_boss_timers(TimerScopes scopes, int64_t now_ms);

// The opcode override: the trimmed text as a non-zero 16-bit number, else 401.
uint16_t parse_field_boss_opcode(std::string_view text);

// "unbound" without a scope, else "<region>:<server id>" ("EU:1301").
std::string timer_scope_key(const FieldBossTimerStore& timers);

// The scope of the player's own server in this combat store: its server id
// with the region a Global id implies, else the store's region; none while
// either is unknown or they do not form a valid scope. The timer packet and
// the shared schedules bind the timers with it.
std::optional<gamedata::ServerScope> local_server_scope(StoreLock& store);

// The operations below take the store's mutex themselves unless they say
// the caller holds it.

// Binds the store to the scope (none unbinds); initialises it on first use.
// An equal scope changes nothing; another one empties the local sightings.
// True when the bound scope changed.
bool bind_field_boss_scope(std::optional<gamedata::ServerScope> scope);

// The timer packet moved to `opcode` (first wire byte high): kept, written to
// "field_boss_opcode.txt" (decimal) when a data folder is known, and logged
// as a warning in hexadecimal ("0192" for 402).
void remember_field_boss_timer_opcode(uint16_t opcode);

// Stores the timer of a boss under the current scope key; the caller holds
// the mutex. Refuses a timer seen before the stored one (or at the same time,
// when the stored one is local and the new one shared). True when the timer
// is new or its spawn time or shared flag changed.
bool upsert_field_boss_timer(FieldBossTimerStore& timers, int32_t code, const BossTimer& timer);

// Writes the timers file when something changed and the last save is at
// least 30 s old.
void save_field_boss_timers(int64_t now_ms);

// Reads both files from the data folder and installs the store: unbound, the
// kept timers, the file path and data folder, last save = now, the opcode,
// nothing changed. A missing or bad file starts without timers (or with
// opcode 401); a timers file that is there but does not load is logged and
// kept as "field_boss_timers_v2.json.corrupt-<ms>".
void load_field_boss_timers(const std::filesystem::path& data_folder, int64_t now_ms);

}  // namespace store
