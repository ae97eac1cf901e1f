#pragma once
// The community names of boss skills (moves), cached in
// "boss_skill_names.json" in the data folder.

#include <chrono>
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
struct CommandCall;

inline constexpr const char* kBossNamesFileName = "boss_skill_names.json";
inline constexpr const char* kBossNamesTarget = "movrix_dps_lib::boss_names";
inline constexpr std::string_view kBossNamesPath = "/api/boss-skills/names";
inline constexpr std::string_view kBossNamesUpdatedEvent = "boss-names-updated";
inline constexpr std::string_view kNoServiceAddress = "Web service address is not set";
// The bound of the reply, of the record saved from it and of the cache
// load, so that a saved list always loads again.
inline constexpr std::size_t kMaxBossNamesBytes = 8u << 20;
inline constexpr std::size_t kMaxSubmitReplyBytes = 1u << 20;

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

// Compact JSON {"updatedAt": text or null, "names": {...}, "fetchedMs": n}:
// the cache file, the event payload and the answer of boss_names_get.
std::string serialize_boss_names_cache(const CommunityNames& record);

// Fetches the whole list from the service at `base_url`: on a 2xx reply the
// record is replaced (an ill-formed "names" map gives no names at all), the
// cache file rewritten and "boss-names-updated" sent to every page. The
// number of moves, or the error text; a failure changes nothing.
Result<uint64_t> fetch_boss_names(const services::HttpClient& client, std::string_view base_url,
                                  BossNameStore& cache, AppHandle& app);

// When the refresher fetches: first after `first_wait`, then at every check
// when nothing was fetched yet or the last fetch ended `refetch_after` ago.
struct BossNameRefresherTiming {
    std::chrono::milliseconds first_wait{5'000};
    std::chrono::milliseconds check_every{30'000};
    std::chrono::milliseconds refetch_after{21'600'000};
};

class BossNameRefreshSchedule {
public:
    explicit BossNameRefreshSchedule(BossNameRefresherTiming timing = {}) : timing_(timing) {}
    bool due(std::chrono::steady_clock::time_point now) const;
    // A fetch ended at `now`, whatever its outcome.
    void fetched(std::chrono::steady_clock::time_point now) { last_fetch_ = now; }

private:
    BossNameRefresherTiming timing_;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_;
};

// Starts the task that keeps the names fresh; idle while no web service
// address is set.
void run_boss_name_refresher(AppHandle& app, std::shared_ptr<services::HttpClient> client,
                             std::shared_ptr<BossNameStore> cache, BossNameRefresherTiming timing = {});

// Command bodies.
Result<std::string> boss_names_get(const CommandCall& call);
Result<std::string> boss_names_refresh(const CommandCall& call);
Result<std::string> boss_names_submit(const CommandCall& call);

}  // namespace app
