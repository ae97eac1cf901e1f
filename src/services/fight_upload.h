#pragma once
// Sending saved fights to the fight web service and to the partner
// fight-log service: the requests, the upload task with its hand-over to the
// pages, and the two retry tasks. The tasks get their settings, waits and
// event sink from the caller, so that they run the same under a test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "history/fight_save_task.h"
#include "history/fight_summary.h"
#include "i18n/lookup.h"
#include "services/http_client.h"

namespace services {

inline constexpr std::string_view kFightsPath = "/api/dps/fights";
inline constexpr std::string_view kPartnerFightsPath = "/api/partner/aion2/fights";
inline constexpr std::string_view kPartnerBaseUrlKey = "vavUzuve.partnerBaseUrl";
inline constexpr std::string_view kPartnerKeyKey = "vavUzuve.partnerKey";
inline constexpr std::string_view kPartnerKeyVariable = "ZINT_KEY";
inline constexpr std::string_view kUploadFightEvent = "upload-fight";
inline constexpr long kUploadMaxRedirects = 10;

// Where the fights request goes and the token it carries.
struct UploadTarget {
    std::string url;
    std::string token;
};

// The fights request's address from the service address setting and the
// token; none (with one log line naming `fight_id`) when either is empty or
// the token would travel over plain http to another host.
std::optional<UploadTarget> fight_upload_target(std::string_view base_url, std::string_view token,
                                                std::string_view fight_id);

// POST, Content-Type then Authorization, the body unchanged.
HttpRequest fights_request(const UploadTarget& target, std::string body, std::chrono::seconds timeout);

// The compact document of the stored record "<fight_id>.json" in
// `history_dir`; none when it cannot be read or parsed. `status` receives
// the stored upload status.
std::optional<std::string> stored_payload_text(const std::filesystem::path& history_dir, std::string_view fight_id,
                                               const i18n::NameTables& name_tables, std::string* status = nullptr);

using UploadWait = history::FightSaveWait;

// Stores a fight's upload status in the history; unset, it is written at
// once on the calling thread. The program queues it on its writer thread,
// so that a wait for the history's lock holds none of the uploads' threads.
using StatusStore =
    std::function<void(const std::filesystem::path& history_dir, std::string_view fight_id, std::string_view status)>;

struct BackgroundRetryJob {
    std::filesystem::path history_dir;
    std::string fight_id;
    std::shared_ptr<i18n::NameTables> name_tables;
    UploadTarget target;
    UploadWait wait;
    StatusStore store_status;
};

struct UploadJob {
    std::filesystem::path history_dir;
    std::string fight_id;
    std::string payload_json;
    std::shared_ptr<i18n::NameTables> name_tables;
    UploadTarget target;
    UploadWait wait;
    // Sends an event to every page.
    std::function<void(std::string_view event, std::string_view payload_json)> emit;
    // Starts the background retry as a task of its own.
    std::function<void(BackgroundRetryJob)> start_background_retry;
    StatusStore store_status;
};

// Up to three attempts (15, 25, 35 s, 3 s apart); "ok" on a 2xx; a 5xx is
// tried again, anything else hands the fight to the pages.
asio::awaitable<void> upload_fight(UploadJob job);

// Three more attempts after 60, 120 and 300 s; "failed" after the third.
asio::awaitable<void> retry_upload_in_background(BackgroundRetryJob job);

// The index entries the start-up retry sends again: "pending" or "failed"
// and started less than 24 hours before `now_ms`, in index order.
std::vector<history::FightSummary> select_pending_uploads(const std::vector<history::FightSummary>& index,
                                                          int64_t now_ms);

struct PendingRetryJob {
    std::filesystem::path data_folder;
    std::shared_ptr<i18n::NameTables> name_tables;
    // Read after the count line: the upload switch and where to send.
    std::function<std::optional<std::string>()> upload_enabled_setting;
    std::function<std::optional<UploadTarget>(std::string_view fight_id)> target;
    UploadWait wait;
    StatusStore store_status;
};

// After 30 s: the fights of the last 24 hours still waiting, one after the
// other, 10 s apart.
asio::awaitable<void> retry_pending_uploads(PendingRetryJob job);

// The partner key: "ZINT_KEY" when set, UTF-8 and not blank, else the
// setting's value; trimmed either way.
std::string choose_partner_key(const char* variable, std::string_view setting);

struct PartnerUploadJob {
    std::string fight_id;
    std::string payload_json;
    std::string base_url;
    std::string key;
    // Read again when the task starts: still exactly "true"?
    std::function<bool()> still_enabled;
};

// One request, 15 s, no redirect; the outcome only reaches the log.
void upload_fight_to_partner(const PartnerUploadJob& job);

}  // namespace services
