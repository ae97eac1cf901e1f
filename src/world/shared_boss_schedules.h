#pragma once
// The field-boss timers that the players of one server share through the
// web service: the document both ways, which local sightings go up, and how
// the timers that come back join the timer store as shared timers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gamedata/game_servers.h"

namespace world {

struct SharedEntry {
    int32_t code = 0;
    int32_t mapId = 0;
    int64_t spawnAtMs = 0;  // 0: unknown
    int64_t seenAtMs = 0;

    bool operator==(const SharedEntry&) const = default;
};

struct Envelope {
    std::string region;
    uint16_t serverId = 0;
    std::vector<SharedEntry> entries;
};

inline constexpr std::string_view kSharedSchedulesPath = "/api/dps/field-boss-schedules";
inline constexpr std::size_t kMaxSnapshotBytes = 65'536;
inline constexpr std::size_t kMaxMergedEntries = 200;
inline constexpr int64_t kUploadMaxAgeMs = 300'000;

// Compact JSON, keys in the order "region", "serverId", "entries" and
// "code", "mapId", "spawnAtMs", "seenAtMs".
std::string serialize_envelope(const Envelope& envelope);

// All seven keys required, other keys ignored, a key given twice refused.
Result<Envelope> parse_envelope(std::string_view text);

// "snapshot scope mismatch" unless region (letter case counts) and server id
// are the scope's.
Status check_envelope_scope(const Envelope& envelope, const gamedata::ServerScope& scope);

// The local sightings to upload: none unless the timer store is bound to
// exactly this scope; of those, the ones seen within [now - 5 min, now + 2 min].
std::vector<SharedEntry> sightings_to_share(const gamedata::ServerScope& scope, int64_t now_ms);

// After a successful upload, while the store is still bound to the scope:
// drops each uploaded boss's local sighting whose seen time is still the
// uploaded one (a sighting renewed meanwhile stays queued).
void remove_shared_sightings(const gamedata::ServerScope& scope, const std::vector<SharedEntry>& uploaded);

// Stores the entries as shared timers when the store is bound to exactly this
// scope. More than 200 entries are ignored whole; an entry is skipped unless
// its boss belongs to its map's zone, it was seen within 14 days back and 2
// minutes ahead (and after 1970), and its spawn time is 0 or within 8 days
// back and 30 days ahead.
void merge_shared_boss_timers(const gamedata::ServerScope& scope, const std::vector<SharedEntry>& entries,
                              int64_t now_ms);

}  // namespace world
