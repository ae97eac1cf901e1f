/*
 * Keeps the field boss timers in step with a shared service for the server being played. A
 * background task wakes on each tick, finds the current server scope and, when the period has run
 * out or the scope has changed, runs one exchange: it uploads local sightings if allowed, then
 * reads the shared snapshot, merges it and saves the timers. Errors travel as optional text, where
 * empty means success, and the task only logs them.
 */
#include "app/boss_schedule_sync.h"

#include <asio/co_spawn.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/startup_files.h"
#include "common/clock.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "services/http_client.h"
#include "store/field_boss_timers.h"
#include "world/shared_boss_schedules.h"

namespace app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A header value must not carry line breaks or other control bytes.
bool usable_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        // Refuses the space (0x20) and DEL (0x7F) too. Bytes from 0x80 up fail whichever way char
        // is signed: as negative values they are below 0x21, as positive ones above 0x7E.
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::optional<std::string> upload_sightings(const services::HttpClient& client, const std::string& url,
                                            const gamedata::ServerScope& scope, std::string_view token,
                                            const std::vector<world::SharedEntry>& entries) {
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
    request.body = world::serialize_envelope({scope.region, scope.server_id, entries});
    request.timeout = kSharedScheduleRequestLimit;
    request.max_body_bytes = world::kMaxSnapshotBytes;  // not read; only bounds what the library takes in
    auto reply = client.send(request);
    if (!reply) return reply.error();
    if (!reply->success()) return "upload HTTP " + services::status_text(reply->status);
    // Reached only after a success status, so a failed upload keeps its sightings for a later
    // exchange.
    world::remove_shared_sightings(scope, entries);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> exchange_shared_boss_schedules(const services::HttpClient& client,
                                                          std::string_view base_url,
                                                          const gamedata::ServerScope& scope, std::string_view token,
                                                          bool upload_allowed) {
    // The same instant is used to choose the sightings, merge the snapshot and save the timers.
    const int64_t now = common::current_time_ms();
    const std::string url = services::service_url(base_url, world::kSharedSchedulesPath);

    // Kept for the end, because a failed upload must not stop the read. If the read fails as well,
    // its error is the one returned.
    std::optional<std::string> upload_error;
    // The address is tested before the token is put in a request. A failed condition just skips
    // the upload and is not reported as an error.
    if (upload_allowed && usable_token(token) && services::may_carry_secret(url)) {
        auto entries = world::sightings_to_share(scope, now);
        if (!entries.empty()) upload_error = upload_sightings(client, url, scope, token, entries);
    }

    services::HttpRequest request;
    request.url = url;
    request.query = {{"region", scope.region}, {"serverId", std::to_string(scope.server_id)}};
    request.timeout = kSharedScheduleRequestLimit;
    request.max_body_bytes = world::kMaxSnapshotBytes;
    auto reply = client.send(request);
    if (!reply) return reply.error();
    if (!reply->success()) return "read HTTP " + services::status_text(reply->status);
    // A success status does not mean a complete body, so both body states are ruled out before
    // parsing.
    if (reply->body_state == services::BodyState::TooLarge) return std::string("snapshot too large");
    if (reply->body_state == services::BodyState::Failed) return reply->body_error;
    auto envelope = world::parse_envelope(reply->body);
    if (!envelope) return envelope.error();
    // Must come before the merge, or another server's entries would be filed under this scope.
    if (auto same = world::check_envelope_scope(*envelope, scope); !same) return same.error();

    world::merge_shared_boss_timers(scope, envelope->entries, now);
    // Saved after the merge so that the file includes the new entries. Each failed read has
    // returned earlier and left the timers unchanged.
    store::save_field_boss_timers(now);
    return upload_error;
}

namespace {

// The client and timing are taken by value so that the coroutine owns them across its waits; `app`
// is a reference and must outlive the task.
asio::awaitable<void> shared_schedules_task(AppHandle& app, std::shared_ptr<services::HttpClient> client,
                                            SharedScheduleTiming timing) {
    std::optional<gamedata::ServerScope> last_scope;
    auto next_exchange = SteadyClock::now();
    for (;;) {
        // Waiting first means that each `continue` below leads back to a pause and the loop cannot
        // spin.
        co_await common::sleep_ms(static_cast<long>(timing.tick.count()));
        auto state = app.state<AppState>();
        std::optional<gamedata::ServerScope> scope;
        if (state && state->store) scope = store::local_server_scope(*state->store);
        store::bind_field_boss_scope(scope);

        if (!scope && !last_scope) continue;
        // A new server is not kept waiting: with a tick of 1 s and a period of 60 s, a change 20 s
        // after an exchange is served at the next tick, not 40 s later. Losing the scope clears
        // last_scope, so returning to the same server also counts as a change.
        if (scope != last_scope) {
            last_scope = scope;
            next_exchange = SteadyClock::now();
            if (!scope) continue;
        }
        const auto now = SteadyClock::now();
        if (now < next_exchange) continue;
        // Set before the settings are checked and the exchange is run, so a missing address or a
        // failed request is tried again after a full period, not on each tick.
        next_exchange = now + timing.period;

        if (!state || !state->settings) continue;
        const config::Settings& settings = *state->settings;
        const std::string base_url = settings.get_setting(config::kServiceBaseUrlKey).value_or("");
        if (base_url.empty()) continue;
        // Uploading is on unless the setting is exactly "false"; a missing setting counts as on.
        const bool upload_allowed = settings.get_setting("vavUzuve.uploadEnabled") != "false";
        const std::string token = settings.get_setting(config::kUploadTokenKey).value_or(config::kDefaultUploadToken);
        if (auto error = exchange_shared_boss_schedules(*client, base_url, *scope, token, upload_allowed)) {
            LOG_DEBUG(kRootTarget, "[FIELD_BOSS_SHARED] {}", *error);
        }
    }
}

}  // namespace

void run_shared_boss_schedules(AppHandle& app, SharedScheduleTiming timing) {
    auto client = services::create_http_client({.connect_timeout_ms = kSharedScheduleRequestLimit.count(),
                                                .request_timeout_ms = kSharedScheduleRequestLimit.count()});
    // Without a client no task is started, and the caller is not told.
    if (!client) return;
    // On the blocking pool: a request blocks for up to 10 s, the waits in
    // between hold no thread.
    asio::co_spawn(app.runtime().blocking_pool(), shared_schedules_task(app, std::move(*client), timing),
                   [](std::exception_ptr error) {
                       if (error) common::report_exception(error);
                   });
}

}  // namespace app
