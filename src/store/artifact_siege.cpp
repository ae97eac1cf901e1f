#include "store/artifact_siege.h"

#include <charconv>
#include <limits>

#include "common/file_read.h"
#include "common/json.h"
#include "gamedata/region.h"
#include "logging/logger.h"

namespace store {
namespace {

constexpr const char* kTarget = "store::artifact_siege";
constexpr std::size_t kMaxCacheBytes = 1u << 20;

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

std::optional<uint16_t> parse_server_key(std::string_view key) {
    uint16_t value = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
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
    const bool known = e.starts_at_ms > e.seen_at_ms && saturating_sub(now_ms, e.seen_at_ms) <= kArtifactSiegeWindowMs &&
                       e.seen_at_ms <= saturating_add(now_ms, kArtifactSiegeSeenSkewMs) && e.starts_at_ms > now_ms &&
                       saturating_sub(e.starts_at_ms, now_ms) <= kArtifactSiegeWindowMs;
    return {known, known ? e.starts_at_ms : 0};
}

void load_artifact_siege_cache(const std::filesystem::path& data_folder, int64_t now_ms) {
    const auto path = data_folder / kArtifactSiegeFileName;
    ArtifactSiegeEntries kept;
    auto text = common::read_file_bounded(path, kMaxCacheBytes);
    if (!text) {
        if (text.error().kind != common::FileReadError::Kind::Missing) {
            LOG_WARN(kTarget, "[STARTUP_FILE] {} ignored: {}", kArtifactSiegeFileName, text.error().text);
        }
    } else if (auto loaded = parse_cache(*text); !loaded) {
        LOG_WARN(kTarget, "[STARTUP_FILE] {} ignored: {}", kArtifactSiegeFileName, loaded.error());
    } else {
        for (const auto& [server, entry] : *loaded) {
            if (artifact_war_known(*loaded, server, now_ms).first) kept[server] = entry;
        }
    }
    auto& tracker = artifact_siege_tracker();
    std::lock_guard lock(tracker.lock);
    tracker.cache_path = path;
    tracker.entries = std::move(kept);
}

}  // namespace store
