/*
 * Turns field-boss sightings into a JSON snapshot and back, and carries them out of and into the
 * timer store. Outbound, sightings_to_share picks the entries, serialize_envelope writes them, and
 * after the upload remove_shared_sightings takes them out of the store. Inbound, parse_envelope
 * checks form only, so check_envelope_scope has to run before merge_shared_boss_timers, which
 * never sees the envelope's region or server id. The three store functions each hold the timer
 * mutex while they work and change nothing when another scope is bound.
 */
#include "world/shared_boss_schedules.h"

#include <mutex>

#include "common/json.h"
#include "gamedata/field_boss.h"
#include "gamedata/region.h"
#include "store/field_boss_timers.h"

namespace world {
namespace {

using common::json::Json;

// A store with no bound scope matches nothing. Call it with the timer mutex held, as the scope can
// change with the store.
bool bound_to(const store::FieldBossTimerStore& timers, const gamedata::ServerScope& scope) {
    return timers.bound_scope && *timers.bound_scope == scope;
}

// Both ends count as inside.
bool within(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

}  // namespace

std::string serialize_envelope(const Envelope& envelope) {
    // ordered_json: the key order is part of the document.
    nlohmann::ordered_json out;
    out["region"] = envelope.region;
    out["serverId"] = envelope.serverId;
    // Made an array up front, so that an envelope without entries gives [] and not null, which
    // parse_envelope would refuse.
    out["entries"] = nlohmann::ordered_json::array();
    for (const SharedEntry& entry : envelope.entries) {
        nlohmann::ordered_json item;
        item["code"] = entry.code;
        item["mapId"] = entry.mapId;
        item["spawnAtMs"] = entry.spawnAtMs;
        item["seenAtMs"] = entry.seenAtMs;
        out["entries"].push_back(std::move(item));
    }
    // Indent -1 keeps it on one line, and false leaves non-ASCII text as UTF-8. With replace,
    // invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Envelope> parse_envelope(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("the snapshot is not a JSON object");
    Envelope envelope;
    common::json::ObjectReader reader(*parsed, "the snapshot");
    envelope.region = reader.required<std::string>("region");
    envelope.serverId = reader.required<uint16_t>("serverId");
    // The values read above count only once finish() has succeeded.
    if (auto done = reader.finish(); !done) return fail(done.error());
    const Json* entries = reader.member("entries");
    if (!entries) return fail("missing member \"entries\" in the snapshot");
    if (!entries->is_array()) return fail("member \"entries\" in the snapshot is not an array");
    envelope.entries.reserve(entries->size());
    for (const Json& item : *entries) {
        // One malformed entry fails the whole snapshot, whereas the merge skips unsuitable entries
        // singly.
        if (!item.is_object()) return fail("an entry of the snapshot is not a JSON object");
        common::json::ObjectReader entry_reader(item, "an entry");
        SharedEntry entry;
        entry.code = entry_reader.required<int32_t>("code");
        entry.mapId = entry_reader.required<int32_t>("mapId");
        entry.spawnAtMs = entry_reader.required<int64_t>("spawnAtMs");
        entry.seenAtMs = entry_reader.required<int64_t>("seenAtMs");
        if (auto done = entry_reader.finish(); !done) return fail(done.error());
        envelope.entries.push_back(entry);
    }
    return envelope;
}

Status check_envelope_scope(const Envelope& envelope, const gamedata::ServerScope& scope) {
    if (envelope.region != scope.region || envelope.serverId != scope.server_id) {
        return fail("snapshot scope mismatch");
    }
    return {};
}

std::vector<SharedEntry> sightings_to_share(const gamedata::ServerScope& scope, int64_t now_ms) {
    std::vector<SharedEntry> out;
    std::lock_guard lock(store::field_boss_timers_mutex());
    const auto& timers = store::field_boss_timers();
    if (!bound_to(timers, scope)) return out;
    for (const auto& [code, sighting] : timers.local_sightings) {
        // With now_ms at 1,000,000, a sighting from 700,000 still goes up and one from 699,999
        // does not. Sightings passed over stay in the store.
        if (!within(sighting.seenAtMs, now_ms - kUploadMaxAgeMs, now_ms + store::kTimerSeenMaxAheadMs)) continue;
        out.push_back({sighting.code, sighting.mapId, sighting.spawnAtMs, sighting.seenAtMs});
    }
    return out;
}

void remove_shared_sightings(const gamedata::ServerScope& scope, const std::vector<SharedEntry>& uploaded) {
    std::lock_guard lock(store::field_boss_timers_mutex());
    auto& timers = store::field_boss_timers();
    if (!bound_to(timers, scope)) return;
    for (const SharedEntry& entry : uploaded) {
        auto it = timers.local_sightings.find(entry.code);
        // The mutex is free during the upload, so the boss may have been seen again: uploaded at
        // 5,000 but now stored with 9,000, it must stay for the next upload.
        if (it != timers.local_sightings.end() && it->second.seenAtMs == entry.seenAtMs) {
            timers.local_sightings.erase(it);
        }
    }
}

void merge_shared_boss_timers(const gamedata::ServerScope& scope, const std::vector<SharedEntry>& entries,
                              int64_t now_ms) {
    if (entries.size() > kMaxMergedEntries) return;
    std::lock_guard lock(store::field_boss_timers_mutex());
    auto& timers = store::field_boss_timers();
    if (!bound_to(timers, scope) || entries.empty()) return;
    const bool global = gamedata::is_global_server_id(scope.server_id);
    for (const SharedEntry& entry : entries) {
        if (!gamedata::is_field_boss_of_map(entry.code, entry.mapId, global)) continue;
        // The test against zero matters only while now_ms is at most the maximum age, when the
        // window reaches down to zero or below.
        if (entry.seenAtMs <= 0 ||
            !within(entry.seenAtMs, now_ms - store::kTimerSeenMaxAgeMs, now_ms + store::kTimerSeenMaxAheadMs)) {
            continue;
        }
        // Zero means an unknown spawn time and would fail the window, so it bypasses it.
        if (entry.spawnAtMs != 0 && !within(entry.spawnAtMs, now_ms - store::kTimerSpawnMaxAgeMs,
                                            now_ms + store::kTimerSpawnMaxAheadMs)) {
            continue;
        }
        store::upsert_field_boss_timer(timers, entry.code,
                                       {.mapId = entry.mapId,
                                        .spawnAtMs = entry.spawnAtMs,
                                        .seenAtMs = entry.seenAtMs,
                                        .shared = true});
    }
}

}  // namespace world
