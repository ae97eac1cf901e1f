/*
 * Tracks the next artifact war per home server in memory and mirrors it to a JSON cache file.
 * Loading installs the cache path and the entries that still hold; from then on each recorded
 * change rewrites the whole file from a copy of the map. The entries and the path sit behind the
 * tracker's lock, which is released before any file is written, so readers do not wait for the
 * disk.
 */
#include "store/artifact_siege.h"

#include <charconv>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json.h"
#include "gamedata/region.h"
#include "logging/logger.h"
#include "store/internal.h"

namespace store {
namespace {

constexpr const char* kArtifactSiegeLog = "store::artifact_siege";
constexpr std::size_t kMaxCacheBytes = 1u << 20;

std::optional<uint16_t> parse_server_key(std::string_view key) {
    uint16_t value = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // The whole key has to be digits that fit 16 bits: "65535" passes, while "65536", "12a" and an
    // empty key give nullopt.
    if (error != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
    return value;
}

Result<ArtifactSiegeEntries> parse_cache(std::string_view text) {
    auto parsed = common::json::parse_strict(text, kMaxCacheBytes);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    ArtifactSiegeEntries entries;
    for (const auto& [key, value] : parsed->items()) {
        auto server = parse_server_key(key);
        // One bad key or entry rejects the whole file, so the caller gets either every entry or
        // none.
        if (!server) return fail("server id \"" + key + "\" is not a 16-bit number");
        if (!value.is_object()) return fail("entry " + key + " is not an object");
        common::json::ObjectReader reader(value, "entry " + key);
        Entry entry{reader.required<int64_t>("starts_at_ms"), reader.required<int64_t>("seen_at_ms")};
        if (auto done = reader.finish(); !done) return fail(done.error());
        entries[*server] = entry;
    }
    return entries;
}

}  // namespace

ArtifactSiegeTracker& artifact_siege_tracker() {
    static ArtifactSiegeTracker tracker;
    return tracker;
}

std::optional<Entry> put_artifact_entry(ArtifactSiegeEntries& entries, uint16_t home_server, int64_t starts_at_ms,
                                        int64_t seen_at_ms) {
    std::optional<Entry> previous;
    if (auto it = entries.find(home_server); it != entries.end()) previous = it->second;
    entries[home_server] = Entry{starts_at_ms, seen_at_ms};
    return previous;
}

std::pair<bool, int64_t> artifact_war_known(const ArtifactSiegeEntries& entries, uint16_t home_server,
                                            int64_t now_ms) {
    if (!gamedata::is_global_server_id(home_server)) return {false, 0};
    auto it = entries.find(home_server);
    if (it == entries.end()) return {false, 0};
    const Entry& e = it->second;
    // The times may come from a file, so the differences saturate instead of overflowing. With now
    // at 1,000,000,000 a sighting at 1,000,300,000 is still accepted and one at 1,000,300,001 is
    // not; the latest accepted start is 1,691,200,000.
    const bool known = e.starts_at_ms > e.seen_at_ms &&
                       internal::saturating_sub(now_ms, e.seen_at_ms) <= kArtifactSiegeWindowMs &&
                       e.seen_at_ms <= internal::saturating_add(now_ms, kArtifactSiegeSeenSkewMs) &&
                       e.starts_at_ms > now_ms &&
                       internal::saturating_sub(e.starts_at_ms, now_ms) <= kArtifactSiegeWindowMs;
    return {known, known ? e.starts_at_ms : 0};
}

std::string artifact_siege_cache_text(const ArtifactSiegeEntries& entries) {
    std::string out = "{";
    for (const auto& [server, entry] : entries) {
        if (out.size() > 1) out += ',';
        out += '"' + std::to_string(server) + "\":{\"starts_at_ms\":" + std::to_string(entry.starts_at_ms) +
               ",\"seen_at_ms\":" + std::to_string(entry.seen_at_ms) + '}';
    }
    out += '}';
    return out;
}

void record_artifact_siege(uint16_t home_server, const ArtifactSiegeGate& gate, int64_t now_ms) {
    if (!gamedata::is_global_server_id(home_server)) return;
    // Held across the snapshot and the write so that writes land in the
    // order of the updates; taken before the tracker's lock, never inside it.
    static std::mutex write_order;
    std::lock_guard write_lock(write_order);

    std::optional<std::filesystem::path> path;
    ArtifactSiegeEntries snapshot;
    std::pair<bool, int64_t> known;
    {
        auto& tracker = artifact_siege_tracker();
        std::lock_guard lock(tracker.lock);
        auto& entries = tracker.entries;
        const auto it = entries.find(home_server);
        // A gate read earlier than the stored sighting must not overwrite or erase it.
        if (it != entries.end() && it->second.seen_at_ms > now_ms) return;
        const bool valid = gate.present && gate.phase == 3 && gate.starts_at_ms > now_ms &&
                           internal::saturating_sub(gate.starts_at_ms, now_ms) <= kArtifactSiegeWindowMs;
        if (valid) {
            // A repeated announcement changes nothing and costs no file write. The first sighting
            // time stays, which cannot expire the entry early: the start was at most 8 days after
            // that sighting, so the age limit is not passed before the war begins.
            if (it != entries.end() && it->second.starts_at_ms == gate.starts_at_ms) return;
            put_artifact_entry(entries, home_server, gate.starts_at_ms, now_ms);
        } else {
            // A gate that is absent, in another phase or out of range withdraws the stored start;
            // with nothing stored there is nothing to log or write.
            if (it == entries.end()) return;
            entries.erase(it);
        }
        known = artifact_war_known(entries, home_server, now_ms);
        path = tracker.cache_path;
        // Copied under the lock so that the text can be built and written without it. Until the
        // cache has been loaded there is no path, and entries live in memory only.
        if (path) snapshot = entries;
    }
    if (known.first) {
        LOG_INFO(kArtifactSiegeLog, "[ARTIFACT_SIEGE] home_server={} next_start=Some({})", home_server, known.second);
    } else {
        LOG_INFO(kArtifactSiegeLog, "[ARTIFACT_SIEGE] home_server={} next_start=None", home_server);
    }
    if (!path) return;
    if (auto written = common::replace_file_atomically(*path, artifact_siege_cache_text(snapshot)); !written) {
        LOG_WARN(kArtifactSiegeLog, "[ARTIFACT_SIEGE] cache write failed: {}", written.error());
    }
}

void load_artifact_siege_cache(const std::filesystem::path& data_folder, int64_t now_ms) {
    const auto path = data_folder / kArtifactSiegeFileName;
    ArtifactSiegeEntries kept;
    auto text = common::read_file_bounded(path, kMaxCacheBytes);
    if (!text) {
        if (text.error().kind != common::FileReadError::Kind::Missing) {
            LOG_WARN(kArtifactSiegeLog, "[STARTUP_FILE] {} ignored: {}", kArtifactSiegeFileName, text.error().text);
        }
    } else if (auto loaded = parse_cache(*text); !loaded) {
        LOG_WARN(kArtifactSiegeLog, "[STARTUP_FILE] {} ignored: {}", kArtifactSiegeFileName, loaded.error());
    } else {
        for (const auto& [server, entry] : *loaded) {
            // The check also drops entries whose server id is not a global one.
            if (artifact_war_known(*loaded, server, now_ms).first) kept[server] = entry;
        }
    }
    auto& tracker = artifact_siege_tracker();
    std::lock_guard lock(tracker.lock);
    // The path is installed even when the file was missing or ignored, so the next change writes a
    // fresh one. The entries replace whatever the tracker held, so the load has to come before any
    // recording.
    tracker.cache_path = path;
    tracker.entries = std::move(kept);
}

}  // namespace store
