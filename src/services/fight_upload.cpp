/*
 * Uploads finished fights over HTTP, with retries, and records the outcome in the fight history.
 * upload_fight makes the first attempts, then emits an event and starts a background retry if they
 * fail; retry_pending_uploads picks up leftovers after a start. These coroutines share the stored
 * upload status: "ok" ends the work, while "pending" and "failed" keep a fight eligible. Only the
 * pauses are awaited; each request runs to its end on the coroutine's own thread. The partner
 * upload is a separate single attempt that stores no status.
 */
#include "services/fight_upload.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/clock.h"
#include "common/text.h"
#include "history/fight_history.h"
#include "history/fight_record.h"
#include "logging/logger.h"
#include "services/server_clock.h"
#include "services/upload_payload.h"

namespace services {

namespace {

constexpr std::string_view kFightUploadLog = "services::fight_upload";
constexpr std::string_view kPartnerUploadLog = "services::partner_upload";

constexpr auto kAttemptPause = std::chrono::seconds(3);
// The delays add up, as each is waited before its own request: the tries come about 60, 180 and
// 480 seconds after the job starts, plus the time the requests take.
constexpr std::chrono::seconds kBackgroundDelays[] = {std::chrono::seconds(60), std::chrono::seconds(120),
                                                      std::chrono::seconds(300)};
constexpr auto kBackgroundTimeout = std::chrono::seconds(45);
constexpr auto kStartupDelay = std::chrono::seconds(30);
constexpr auto kStartupPause = std::chrono::seconds(10);
constexpr auto kStartupTimeout = std::chrono::seconds(30);
constexpr auto kPartnerTimeout = std::chrono::seconds(15);
// 24 hours in milliseconds: 24 × 3600 × 1000.
constexpr int64_t kPendingWindowMs = 86'400'000;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives nothing, whereas an
// empty file gives an empty string, which is left to the parser to judge.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// A supplied store takes over completely; the history on disk is updated directly only when none
// is set.
void set_status(const StatusStore& store, const std::filesystem::path& history_dir, std::string_view id,
                std::string_view status) {
    if (store) {
        store(history_dir, id, status);
    } else {
        history::update_upload_status(history::FightHistory(history_dir), id, status);
    }
}

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

// Makes a new client for each request, with the same limit for connecting and for the whole
// request. An error result means no HTTP reply was had; a reply with a failing status is returned
// as a value, so callers must test success() as well.
Result<HttpResponse> send_once(const UploadTarget& target, std::string body, std::chrono::seconds timeout) {
    auto client = create_http_client({.connect_timeout_ms = ms(timeout).count(), .request_timeout_ms = ms(timeout).count()});
    if (!client) return tl::unexpected(client.error());
    return (*client)->send(fights_request(target, std::move(body), timeout));
}

}  // namespace

// Gives a target only when a token is set and the finished URL may carry it. Callers take an empty
// result as "do not send"; the reason is logged here.
std::optional<UploadTarget> fight_upload_target(std::string_view base_url, std::string_view token,
                                                std::string_view fight_id) {
    if (base_url.empty() || token.empty()) {
        LOG_INFO(kFightUploadLog, "[UPLOAD] {} not sent: the service address or upload token setting is empty", fight_id);
        return std::nullopt;
    }
    UploadTarget target{service_url(base_url, kFightsPath), std::string(token)};
    if (!may_carry_secret(target.url)) {
        LOG_WARN(kFightUploadLog, "[UPLOAD] {} not sent: the upload token goes only over https", fight_id);
        return std::nullopt;
    }
    return target;
}

HttpRequest fights_request(const UploadTarget& target, std::string body, std::chrono::seconds timeout) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = target.url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + target.token}};
    request.body = std::move(body);
    request.timeout = ms(timeout);
    request.error_snippet_bytes = kResponseSnippetBytes;
    request.max_redirects = kUploadMaxRedirects;
    return request;
}

// Builds the payload anew from the saved record, so it reflects the file as it is now. The status
// is written only once the record parses; on an empty result the caller's string is untouched.
std::optional<std::string> stored_payload_text(const std::filesystem::path& history_dir, std::string_view fight_id,
                                               const i18n::NameTables& name_tables, std::string* status) {
    auto text = read_text(history_dir / (std::string(fight_id) + ".json"));
    if (!text) return std::nullopt;
    auto record = history::parse_fight_record(*text);
    if (!record) return std::nullopt;
    if (status) *status = record->upload_status;
    return upload_payload_text(build_upload_payload(*record, name_tables));
}

// The job is taken by value so that it lives in the coroutine frame; references into it, such as
// the name tables, then stay valid across each wait.
asio::awaitable<void> upload_fight(UploadJob job) {
    // Static, because the reference below may be bound to it for the coroutine's whole life.
    static const i18n::NameTables kNoNames;
    const i18n::NameTables& names = job.name_tables ? *job.name_tables : kNoNames;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::string status;
        auto stored = stored_payload_text(job.history_dir, job.fight_id, names, &status);
        // The file is read again before each attempt, so an upload that succeeded by another route
        // during the pause ends this one without sending twice.
        if (stored && status == "ok") co_return;
        // The payload handed in with the job is used when the file cannot be read or parsed. It is
        // copied, not moved, as later attempts and the event may need it again.
        std::string body = stored ? std::move(*stored) : job.payload_json;
        // The limit grows with each attempt: 15, 25, then 35 seconds.
        const auto timeout = std::chrono::seconds(15 + 10 * (attempt - 1));
        LOG_INFO(kFightUploadLog, "[UPLOAD] attempt {}/3: {} bytes, timeout {}s", attempt, body.size(), timeout.count());
        auto reply = send_once(job.target, std::move(body), timeout);
        if (!reply) {
            LOG_WARN(kFightUploadLog, "[UPLOAD] attempt {} failed: {}", attempt, reply.error());
            if (attempt < 3) {
                co_await job.wait(ms(kAttemptPause));
                continue;
            }
            LOG_WARN(kFightUploadLog, "[UPLOAD] all attempts failed, falling back to frontend upload");
            break;
        }
        // Done before the status is looked at, so an error reply can set the clock too.
        feed_date_header_to_clock(reply->header("Date"), reply->elapsed, "upload");
        LOG_INFO(kFightUploadLog, "[UPLOAD] response status {}", reply->status);
        if (reply->success()) {
            set_status(job.store_status, job.history_dir, job.fight_id, "ok");
            co_return;
        }
        // Only server errors are worth repeating. A 404 leaves the loop at once, while a 503 is
        // retried until the third attempt, which falls through to the warning below.
        if (reply->status >= 500 && attempt < 3) {
            co_await job.wait(ms(kAttemptPause));
            continue;
        }
        LOG_WARN(kFightUploadLog, "[UPLOAD] HTTP {}: {}; falling back to frontend upload", reply->status,
                 read_response_snippet(*reply));
        break;
    }

    // Read once more, so the event carries the record as it stands after the attempts.
    auto stored = stored_payload_text(job.history_dir, job.fight_id, names);
    const std::string payload = stored ? std::move(*stored) : job.payload_json;
    LOG_INFO(kFightUploadLog, "[UPLOAD] emitting upload-fight event for frontend fetch");
    // The payload is JSON text placed inside JSON as a string, so the receiver must parse it a
    // second time. The replace handler swaps invalid UTF-8 for the replacement character, where
    // the default would throw.
    if (job.emit) {
        // Every page hears this event, so the bearer token stays here: the
        // background retry below sends the fight with it.
        const std::string text = "{\"fightId\":" + common::json::Json(job.fight_id).dump() +
                                 ",\"payloadJson\":" +
                                 common::json::Json(payload).dump(-1, ' ', false,
                                                                  common::json::Json::error_handler_t::replace) +
                                 "}";
        job.emit(kUploadFightEvent, text);
    }
    // Started whether or not an event was emitted. The retry job carries no payload, so it depends
    // wholly on the fight's file.
    if (job.start_background_retry) {
        job.start_background_retry(
            BackgroundRetryJob{job.history_dir, job.fight_id, job.name_tables, job.target, job.wait, job.store_status});
    }
}

asio::awaitable<void> retry_upload_in_background(BackgroundRetryJob job) {
    static const i18n::NameTables kNoNames;
    const i18n::NameTables& names = job.name_tables ? *job.name_tables : kNoNames;
    for (auto delay : kBackgroundDelays) {
        co_await job.wait(ms(delay));
        std::string status;
        auto body = stored_payload_text(job.history_dir, job.fight_id, names, &status);
        // An unreadable file uses up this turn but does not end the job; a later turn may find it
        // readable.
        if (!body) continue;
        // The status is read after the wait, so an upload completed in the meantime is noticed
        // before anything is sent.
        if (status == "ok") {
            LOG_INFO(kFightUploadLog, "[UPLOAD] {} already uploaded, cancelling background retry", job.fight_id);
            co_return;
        }
        LOG_INFO(kFightUploadLog, "[UPLOAD] background retry for {} (delay={}s)", job.fight_id, delay.count());
        auto reply = send_once(job.target, std::move(*body), kBackgroundTimeout);
        if (!reply) {
            LOG_WARN(kFightUploadLog, "[UPLOAD] background retry failed for {}: {}", job.fight_id, reply.error());
            continue;
        }
        if (reply->success()) {
            LOG_INFO(kFightUploadLog, "[UPLOAD] background retry succeeded for {}", job.fight_id);
            set_status(job.store_status, job.history_dir, job.fight_id, "ok");
            co_return;
        }
        LOG_WARN(kFightUploadLog, "[UPLOAD] background retry HTTP {} for {}: {}", status_text(reply->status), job.fight_id,
                 read_response_snippet(*reply));
    }
    LOG_WARN(kFightUploadLog, "[UPLOAD] all retries exhausted for {}", job.fight_id);
    // Reached when no turn succeeded, including when the file was unreadable each time. "failed"
    // is one of the two states select_pending_uploads accepts, so a later start can try again
    // within the window.
    set_status(job.store_status, job.history_dir, job.fight_id, "failed");
}

// Age counts from the fight's start and must be below the window: 86,399,999 ms is taken,
// 86,400,000 is not. A start time ahead of now gives a negative age and is taken. The index order
// is kept.
std::vector<history::FightSummary> select_pending_uploads(const std::vector<history::FightSummary>& index,
                                                          int64_t now_ms) {
    std::vector<history::FightSummary> out;
    for (const auto& entry : index) {
        if (entry.upload_status != "pending" && entry.upload_status != "failed") continue;
        if (now_ms - entry.start_time_ms < kPendingWindowMs) out.push_back(entry);
    }
    return out;
}

// GCC 12 pairs the coroutine frame's sized delete (the async library's own
// frame allocator) with the wrong new and warns; the pair is the library's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> retry_pending_uploads(PendingRetryJob job) {
    static const i18n::NameTables kNoNames;
    const i18n::NameTables& names = job.name_tables ? *job.name_tables : kNoNames;
    // Waiting comes first, so the index read below already shows what other uploads stored during
    // the delay.
    co_await job.wait(ms(kStartupDelay));
    const auto history_dir = job.data_folder / "history";
    auto text = read_text(history_dir / "index.json");
    if (!text) co_return;
    auto index = history::parse_fight_index(*text);
    const int64_t now = std::max<int64_t>(common::current_time_ms(), 0);
    // An index that does not parse counts as an empty list, and the job then ends quietly on the
    // next line.
    const auto selected = select_pending_uploads(index ? *index : std::vector<history::FightSummary>{}, now);
    if (selected.empty()) co_return;
    LOG_INFO(kFightUploadLog, "[UPLOAD] startup retry: {} fights to re-upload", selected.size());
    // Read after the startup delay, so a change made during it takes effect. Only the exact text
    // "false" stops the job; another value, or no callback, lets it go on.
    if (job.upload_enabled_setting && job.upload_enabled_setting() == "false") co_return;

    for (const auto& entry : selected) {
        auto history = history::open_fight_history(job.data_folder);
        if (!history) continue;
        auto record = history::read_fight_record(*history, entry.id);
        // Only a final record with a boss kill time is sent. Skipped entries go straight to the
        // next one, since the pause at the end of the loop follows a request.
        if (!record || !record->is_final || !record->details.boss_killed_ms) continue;
        std::string body = upload_payload_text(build_upload_payload(*record, names));
        // Asked for each fight, so changed settings apply to the entries still left. Without a
        // callback there is no target and nothing is sent.
        auto target = job.target ? job.target(entry.id) : std::nullopt;
        if (!target) continue;
        LOG_INFO(kFightUploadLog, "[UPLOAD] startup retry: {} ({} bytes)", entry.id, body.size());
        auto reply = send_once(*target, std::move(body), kStartupTimeout);
        if (!reply) {
            LOG_WARN(kFightUploadLog, "[UPLOAD] startup retry failed: {} \u2014 {}", entry.id, reply.error());
        } else if (reply->success()) {
            LOG_INFO(kFightUploadLog, "[UPLOAD] startup retry succeeded: {}", entry.id);
            // Success alone changes the stored status. After a failure the entry stays "pending"
            // or "failed" and can be selected at the next start while it is young enough.
            set_status(job.store_status, history_dir, entry.id, "ok");
        } else {
            LOG_WARN(kFightUploadLog, "[UPLOAD] startup retry HTTP {}: {}: {}", status_text(reply->status), entry.id,
                     read_response_snippet(*reply));
        }
        co_await job.wait(ms(kStartupPause));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The variable wins if it is set, is valid UTF-8 and holds more than space: " abc " gives "abc". A
// null, badly encoded or blank variable falls back to the setting, trimmed the same way, which may
// leave an empty key.
std::string choose_partner_key(const char* variable, std::string_view setting) {
    if (variable != nullptr && common::valid_utf8(variable)) {
        const std::string_view trimmed = common::trim_unicode_space(variable);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(common::trim_unicode_space(setting));
}

// Makes one blocking attempt and reports the outcome in the log only. A missing still_enabled
// callback counts as enabled; one that returns false ends the call without a log line.
void upload_fight_to_partner(const PartnerUploadJob& job) {
    if (job.still_enabled && !job.still_enabled()) return;
    if (job.key.empty() || job.base_url.empty()) {
        LOG_WARN(kPartnerUploadLog, "[ZINT_UPLOAD] {} skipped: partner key is not configured", job.fight_id);
        return;
    }
    const std::string url = service_url(job.base_url, kPartnerFightsPath);
    // Checked on the complete URL before the key is put into a header.
    if (!may_carry_secret(url)) {
        LOG_WARN(kPartnerUploadLog, "[ZINT_UPLOAD] {} request error: the partner key goes only over https", job.fight_id);
        return;
    }
    auto client = create_http_client({.connect_timeout_ms = ms(kPartnerTimeout).count(),
                                      .request_timeout_ms = ms(kPartnerTimeout).count()});
    if (!client) {
        LOG_WARN(kPartnerUploadLog, "[ZINT_UPLOAD] {} client error: {}", job.fight_id, client.error());
        return;
    }
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + job.key}, {"Content-Type", "application/json"}};
    request.body = job.payload_json;
    request.timeout = ms(kPartnerTimeout);
    request.error_snippet_bytes = kResponseSnippetBytes;
    auto reply = (*client)->send(request);
    if (!reply) {
        LOG_WARN(kPartnerUploadLog, "[ZINT_UPLOAD] {} failed: {}", job.fight_id, reply.error());
    } else if (reply->success()) {
        LOG_INFO(kPartnerUploadLog, "[ZINT_UPLOAD] {} response={}", job.fight_id, status_text(reply->status));
    } else {
        LOG_WARN(kPartnerUploadLog, "[ZINT_UPLOAD] {} HTTP {}: {}", job.fight_id, status_text(reply->status),
                 read_response_snippet(*reply));
    }
}

}  // namespace services
