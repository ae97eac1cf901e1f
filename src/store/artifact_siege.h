#pragma once
// The artifact-siege tracker: per home server the announced next start of
// the artifact war and when it was seen, kept in "artifact_siege_v1.json" in
// the data folder across restarts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace store {

inline constexpr const char* kArtifactSiegeFileName = "artifact_siege_v1.json";
inline constexpr int64_t kArtifactSiegeWindowMs = 691'200'000;  // 8 days
inline constexpr int64_t kArtifactSiegeSeenSkewMs = 300'000;    // 5 minutes

struct Entry {
    int64_t starts_at_ms = 0;
    int64_t seen_at_ms = 0;

    bool operator==(const Entry&) const = default;
};

using ArtifactSiegeEntries = std::map<uint16_t, Entry>;

// The process-wide tracker behind its own lock.
struct ArtifactSiegeTracker {
    std::mutex lock;
    std::optional<std::filesystem::path> cache_path;
    ArtifactSiegeEntries entries;
};

ArtifactSiegeTracker& artifact_siege_tracker();

// Inserts or replaces the server's entry; answers the previous one.
std::optional<Entry> put_artifact_entry(ArtifactSiegeEntries& entries, uint16_t home_server, int64_t starts_at_ms,
                                        int64_t seen_at_ms);

// Whether the server's next war is known at `now`: a global-service id with
// an entry that starts after it was seen, was seen at most 8 days ago and at
// most 5 minutes ahead, and starts after now but within 8 days. Differences
// saturate. The caller holds the tracker's lock.
std::pair<bool, int64_t> artifact_war_known(const ArtifactSiegeEntries& entries, uint16_t home_server, int64_t now_ms);

// Reads the cache file: a missing or malformed file gives no entries; only
// entries still known at `now` are kept. Installs the path and the entries.
void load_artifact_siege_cache(const std::filesystem::path& data_folder, int64_t now_ms);

}  // namespace store
