/*
 * Keeps a local copy of the boss move names held by the web service and sends the player's own
 * names there. The refresher task and the commands use the same fetch: request, check of the
 * reply, cache file, in-memory record under its lock, then an event to the pages. The file, the
 * event and the answer of the get command share one JSON form, which the parser reads back.
 * Network and file work stay outside the lock, and text is built from a copy of the record.
 */
#include "app/boss_skill_names.h"

#include <asio/co_spawn.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "common/app_version.h"
#include "common/clock.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/json_text.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "services/http_client.h"
#include "services/server_clock.h"
#include "world/boss_name_submission.h"

namespace app {

// Stops at the first fault, so the caller gets a whole record or an error text, never a part. An
// absent or null "names" is accepted and leaves the map empty.
Result<CommunityNames> parse_community_names(std::string_view text) {
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("not a JSON object");
    CommunityNames out;
    common::json::ObjectReader reader(*parsed, "boss names");
    out.updatedAt = reader.optional<std::string>("updatedAt");
    out.fetchedMs = reader.optional<int64_t>("fetchedMs").value_or(0);
    if (auto done = reader.finish(); !done) return fail(done.error());
    if (const auto* names = reader.member("names"); names && !names->is_null()) {
        if (!names->is_object()) return fail("\"names\" is not an object");
        for (const auto& [move, languages] : names->items()) {
            if (!languages.is_object()) return fail("names of " + move + " are not an object");
            // Created before the languages are looked at, so a move with an empty object stays in
            // the map and counts as a move.
            auto& entry = out.names[move];
            for (const auto& [language, name] : languages.items()) {
                if (!name.is_string()) return fail("name " + move + "/" + language + " is not a string");
                entry[language] = name.get<std::string>();
            }
        }
    }
    return out;
}

// Written straight into the text: a document tree of ordered objects looks
// each key up among the members before it, which is quadratic in the names.
std::string serialize_boss_names_cache(const CommunityNames& record) {
    namespace text = common::json_text;
    // An empty record gives {"updatedAt":null,"names":{},"fetchedMs":0}. With move "m" named "x"
    // in "en", the middle part becomes "names":{"m":{"en":"x"}}. The literals carry the braces,
    // colons and commas between the fields, so a new field must bring its own comma.
    std::string out = "{\"updatedAt\":";
    if (record.updatedAt) {
        text::append_string(out, *record.updatedAt);
    } else {
        text::append_null(out);
    }
    out += ",\"names\":{";
    bool first_move = true;
    for (const auto& [move, languages] : record.names) {
        if (!first_move) out += ',';
        first_move = false;
        text::append_string(out, move);
        out += ":{";
        bool first_name = true;
        for (const auto& [language, name] : languages) {
            if (!first_name) out += ',';
            first_name = false;
            text::append_string(out, language);
            out += ':';
            text::append_string(out, name);
        }
        out += '}';
    }
    out += "},\"fetchedMs\":";
    text::append_int(out, record.fetchedMs);
    out += '}';
    return out;
}

namespace {

using common::json::Json;
using SteadyClock = std::chrono::steady_clock;

// The "names" of a reply: an object of objects of strings, else nothing at
// all (never the well-formed part of a broken map).
std::map<std::string, std::map<std::string, std::string>> names_of(const Json& reply) {
    // Returning {} from inside the loops throws away what was gathered so far. If move "a" is well
    // formed and move "b" holds a number, the result is empty, not just "a". The caller cannot
    // tell this from a reply without names.
    std::map<std::string, std::map<std::string, std::string>> names;
    if (!reply.is_object()) return names;
    auto member = reply.find("names");
    if (member == reply.end() || !member->is_object()) return names;
    for (const auto& [move, languages] : member->items()) {
        if (!languages.is_object()) return {};
        auto& entry = names[move];
        for (const auto& [language, name] : languages.items()) {
            if (!name.is_string()) return {};
            entry[language] = name.get<std::string>();
        }
    }
    return names;
}

// A reply of the service as a JSON value. Deep nesting is refused: writing
// the value back as text recurses once per level.
Result<Json> parse_reply(const std::string& body) {
    auto value = common::json::parse_last_wins(body);
    if (value) return value;
    if (value.error() == common::json::nesting_error()) {
        return fail("the reply nests deeper than " + std::to_string(common::json::kMaxNestingDepth) + " levels");
    }
    return fail("the reply is not JSON: " + value.error());
}

// Server text in a log line: bounded.
std::string log_excerpt(std::string text) {
    constexpr std::size_t kMaxLogged = 1024;
    if (text.size() <= kMaxLogged) return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx), so
    // that no character is split. If a three-byte character fills bytes 1022 to 1024, cut goes
    // from 1024 to 1022 and the whole character is dropped. The ellipsis comes on top of the
    // limit.
    std::size_t cut = kMaxLogged;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\u2026";
    return text;
}

// Checks what the three commands share. The web client is not part of that: the two commands that
// send check it themselves, and boss_names_get works without one.
Result<std::shared_ptr<AppState>> boss_names_state(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->settings || !state->boss_names) {
        return fail(argument_error(call.command, "state", "state not managed"));
    }
    return state;
}

// The default stands in for an absent setting only. A stored empty text is returned as it is, and
// callers take it as no address set.
std::string service_base_url(const AppState& state) {
    return state.settings->get_setting(config::kServiceBaseUrlKey).value_or(config::kDefaultServiceBaseUrl);
}

}  // namespace

// Blocks the calling thread until the request ends. The checks that can make it fail come before
// the file, the record and the pages are touched. A failed file write does not count as a failure:
// it is logged, and the new names still go into memory and out to the pages.
Result<uint64_t> fetch_boss_names(const services::HttpClient& client, std::string_view base_url, BossNameStore& cache,
                                  AppHandle& app) {
    services::HttpRequest request;
    request.url = services::service_url(base_url, kBossNamesPath);
    request.timeout = std::chrono::seconds(15);
    request.max_body_bytes = kMaxBossNamesBytes;
    auto reply = client.send(request);
    if (!reply) return fail(reply.error());
    if (!reply->success()) return fail("HTTP " + std::to_string(reply->status));
    services::feed_date_header_to_clock(reply->header("Date"), reply->elapsed, "boss_names");
    if (reply->body_state == services::BodyState::TooLarge) return fail("response too large");
    if (reply->body_state != services::BodyState::Complete) return fail(reply->body_error);
    auto parsed = parse_reply(reply->body);
    if (!parsed) return fail(parsed.error());
    const Json& value = *parsed;

    CommunityNames record;
    record.names = names_of(value);
    if (value.is_object()) {
        if (auto updated = value.find("updatedAt"); updated != value.end() && updated->is_string()) {
            record.updatedAt = updated->get<std::string>();
        }
    }
    record.fetchedMs = common::current_time_ms();
    const uint64_t moves = record.names.size();
    const std::string text = serialize_boss_names_cache(record);
    // The saved record carries keys the reply may lack: past the cache
    // load's bound it would not load at the next start.
    if (text.size() > kMaxBossNamesBytes) return fail("response too large");

    if (auto written = common::replace_file_atomically(cache.path, text); !written) {
        LOG_WARN(kBossNamesTarget, "[BOSS_NAMES] could not write {}: {}", cache.path.string(), written.error());
    }
    {
        std::unique_lock lock(cache.lock);
        cache.record = std::move(record);
    }
    LOG_INFO(kBossNamesTarget, "[BOSS_NAMES] fetched {} named moves", moves);
    // Reads the record again instead of reusing the text above. If another fetch stored its record
    // since the lock was released, the pages get that one, while the returned count still belongs
    // to this reply.
    CommunityNames copy;
    {
        std::shared_lock lock(cache.lock);
        copy = cache.record;
    }
    app.emit(kBossNamesUpdatedEvent, serialize_boss_names_cache(copy));
    return moves;
}

// Due at once while no fetch has been noted. With the default of six hours, a fetch that ended at
// 10:00 makes it due from 16:00 on, which the next 30-second check notices.
bool BossNameRefreshSchedule::due(SteadyClock::time_point now) const {
    return !last_fetch_ || now - *last_fetch_ >= timing_.refetch_after;
}

namespace {

// The shared pointers are taken by value so that the coroutine keeps both objects alive across its
// waits. The app is held by reference and has to outlive the task.
asio::awaitable<void> boss_name_refresher_task(AppHandle& app, std::shared_ptr<services::HttpClient> client,
                                               std::shared_ptr<BossNameStore> cache, BossNameRefresherTiming timing) {
    BossNameRefreshSchedule schedule(timing);
    co_await common::sleep_ms(static_cast<long>(timing.first_wait.count()));
    for (;;) {
        if (schedule.due(SteadyClock::now())) {
            auto state = app.state<AppState>();
            const std::string base_url = state && state->settings ? service_base_url(*state) : std::string();
            // Without an address there is nothing to wait six hours for.
            if (!base_url.empty()) {
                (void)fetch_boss_names(*client, base_url, *cache, app);
                // Noted even when the fetch failed, so the next try then also comes a full
                // refetch_after later. A missing address is not noted, and the next check tries
                // again.
                schedule.fetched(SteadyClock::now());
            }
        }
        co_await common::sleep_ms(static_cast<long>(timing.check_every.count()));
    }
}

}  // namespace

void run_boss_name_refresher(AppHandle& app, std::shared_ptr<services::HttpClient> client,
                             std::shared_ptr<BossNameStore> cache, BossNameRefresherTiming timing) {
    if (!client || !cache) return;
    // On the blocking pool: a fetch blocks for up to 15 s.
    asio::co_spawn(app.runtime().blocking_pool(),
                   boss_name_refresher_task(app, std::move(client), std::move(cache), timing),
                   [](std::exception_ptr error) {
                       if (error) common::report_exception(error);
                   });
}

Result<std::string> boss_names_get(const CommandCall& call) {
    auto state = boss_names_state(call);
    if (!state) return fail(state.error());
    CommunityNames copy;
    {
        std::shared_lock lock((*state)->boss_names->lock);
        copy = (*state)->boss_names->record;
    }
    return serialize_boss_names_cache(copy);
}

// Fetches at once, outside the refresher's schedule, which it neither reads nor resets. The answer
// is just the number of moves; the list itself reaches the pages through the event.
Result<std::string> boss_names_refresh(const CommandCall& call) {
    auto state = boss_names_state(call);
    if (!state) return fail(state.error());
    const std::string base_url = service_base_url(**state);
    if (base_url.empty()) return fail(std::string(kNoServiceAddress));
    if (!(*state)->web_client) return fail(argument_error(call.command, "state", "state not managed"));
    auto moves = fetch_boss_names(*(*state)->web_client, base_url, *(*state)->boss_names, call.app);
    if (!moves) return fail(moves.error());
    return std::to_string(*moves);
}

Result<std::string> boss_names_submit(const CommandCall& call) {
    auto state = boss_names_state(call);
    if (!state) return fail(state.error());
    const config::Settings& settings = *(*state)->settings;
    auto names = world::submittable_boss_names(settings.get_setting("assist.bossSkillNames").value_or(""));
    if (names.empty()) return fail("nothing_to_send");
    const std::string base_url = service_base_url(**state);
    if (base_url.empty()) return fail(std::string(kNoServiceAddress));
    if (!(*state)->web_client) return fail(argument_error(call.command, "state", "state not managed"));

    const std::size_t count = names.size();
    Json body = Json::object();  // keys ascend
    body["appVersion"] = std::string(common::kAppVersion);
    body["lang"] = settings.get_setting("vavUzuve.language").value_or("en");
    body["names"] = std::move(names);

    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = services::service_url(base_url, kBossNamesPath);
    request.headers = {{"Content-Type", "application/json"}};
    // Bytes that are not valid UTF-8 are replaced in the output; the default error handler would
    // throw instead.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.timeout = std::chrono::seconds(20);
    request.max_body_bytes = kMaxSubmitReplyBytes;
    auto reply = (*state)->web_client->send(request);
    if (!reply) return fail(reply.error());
    if (!reply->success()) return fail("HTTP " + std::to_string(reply->status));
    services::feed_date_header_to_clock(reply->header("Date"), reply->elapsed, "boss_names_submit");
    if (reply->body_state == services::BodyState::TooLarge) return fail("response too large");
    if (reply->body_state != services::BodyState::Complete) return fail(reply->body_error);
    auto parsed = parse_reply(reply->body);
    if (!parsed) return fail(parsed.error());
    const Json& answer = *parsed;
    const std::string answer_text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    LOG_INFO(kBossNamesTarget, "[BOSS_NAMES] sent {} names: {}", count, log_excerpt(answer_text));

    if (answer.is_object()) {
        // The type is checked before the value is read, because get<bool> throws on another type.
        // On true the list is fetched again without waiting for the refresher. The outcome of that
        // fetch is dropped, since the submission itself has already succeeded.
        auto approved = answer.find("autoApproved");
        if (approved != answer.end() && approved->is_boolean() && approved->get<bool>()) {
            (void)fetch_boss_names(*(*state)->web_client, base_url, *(*state)->boss_names, call.app);
        }
    }
    return answer_text;
}

}  // namespace app
