#pragma once
// The community names of boss skills (moves), cached in
// "boss_skill_names.json" in the data folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace services {
class HttpClient;
}

namespace app {

class AppHandle;

inline constexpr const char* kBossNamesFileName = "boss_skill_names.json";

struct CommunityNames {
    std::optional<std::string> updatedAt;
    // move key -> language code -> name
    std::map<std::string, std::map<std::string, std::string>> names;
    int64_t fetchedMs = 0;

    bool operator==(const CommunityNames&) const = default;
};

// One per program: the cache file's path and the record behind its lock.
struct BossNameStore {
    std::filesystem::path path;
    mutable std::shared_mutex lock;
    CommunityNames record;
};

// The cache file's record: every key optional, a key given twice or a wrong
// type is an error, other keys ignored.
Result<CommunityNames> parse_community_names(std::string_view text);

// Starts the task that fetches the names again when none were fetched yet
// or the last fetch is six hours old.
void run_boss_name_refresher(AppHandle& app, std::shared_ptr<services::HttpClient> client,
                             std::shared_ptr<BossNameStore> cache);

}  // namespace app
