/*
 * Checks how community names for boss moves are fetched, cached, refreshed and submitted, with a
 * local web service giving the replies. A fetch that succeeds replaces the record in memory,
 * writes it to the cache file and sends an event to the pages, all in the same serialized form; a
 * refused reply leaves all three alone. A submission filters the user's own names from the
 * settings, posts them and may trigger a fetch. The tests choose a reply with serve or a handler,
 * run the function or the command, and then look at record, file, events, log and requests.
 */
#include "app/boss_skill_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "common/clock.h"
#include "common/json.h"
#include "config/settings.h"
#include "logging/startup_fixture.h"
#include "services/http_client.h"
#include "services/local_web_service.h"

namespace app {
namespace {

using common::json::Json;
using services::testing::LocalWebService;
using services::testing::SeenRequest;
using SteadyClock = std::chrono::steady_clock;

// Gives the fixed HTTP date form in UTC, such as "Sun, 06 Nov 2026 08:49:37 GMT". That is 29
// characters, so the buffer has room to spare.
std::string http_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives
// empty text, not an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class BossNamesTest : public ::testing::Test {
protected:
    BossNamesTest() {
        state->settings = std::make_shared<config::Settings>(folder / config::kSettingsFileName);
        (void)state->settings->set_setting(config::kServiceBaseUrlKey, service.base_url());
        state->boss_names = std::make_shared<BossNameStore>();
        // The cache lives in the test's own fresh folder, so no test finds the file of another.
        state->boss_names->path = folder / kBossNamesFileName;
        state->web_client = *services::create_http_client();
        app.manage<AppState>(state);
    }

    // GET answers `body` with `status` and a Date header; POST answers `post_body`.
    void serve(std::string body, int status = 200, std::string date = http_date_now(),
               std::string post_body = "{}") {
        // Captures copies, since the handler outlives this call. The default date is therefore the
        // time when serve was called, not the time of each reply.
        service.set_handler([=](const SeenRequest& request, httplib::Response& response) {
            response.set_header("Date", date);
            if (request.method == "POST") {
                response.set_content(post_body, "application/json");
                return;
            }
            response.status = status;
            response.set_content(body, "application/json");
        });
    }

    // Calls the fetch directly, without the command layer, and gives the number of named moves or
    // an error.
    Result<uint64_t> fetch() { return fetch_boss_names(*state->web_client, service.base_url(), *state->boss_names, app); }

    // A command that never answers becomes the failure "no answer", so a test fails with a message
    // instead of reading an empty optional.
    Result<std::string> call(const std::string& command) {
        auto invoked = testing::invoke(app, command);
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }

    // Copies the record under a shared lock, because a fetch may be replacing it on another
    // thread.
    CommunityNames record() const {
        std::shared_lock lock(state->boss_names->lock);
        return state->boss_names->record;
    }

    std::vector<std::string> updated_events() const {
        std::vector<std::string> out;
        for (const auto& event : app.events()) {
            if (event.name == "boss-names-updated") {
                EXPECT_EQ(event.label, "");  // to every page
                out.push_back(event.payload_json);
            }
        }
        return out;
    }

    void set_setting(const std::string& key, const std::string& value) {
        (void)state->settings->set_setting(key, value);
    }

    // Declared first because the log capture, the core and the paths set in the constructor all
    // use it.
    std::filesystem::path folder = startup_test::fresh_folder("boss_names");
    startup_test::LogCapture log{folder};
    LocalWebService service;
    HeadlessApp app{folder};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(BossNamesTest, CacheForm) {
    // An empty record still writes all three fields, with null for the missing updatedAt.
    EXPECT_EQ(serialize_boss_names_cache({}), R"({"updatedAt":null,"names":{},"fetchedMs":0})");
    CommunityNames full{"2026-01-02", {{"a/1", {{"en", "Slam"}, {"ko", "강타"}}}, {"b/2", {}}}, 7};
    const std::string text = serialize_boss_names_cache(full);
    EXPECT_EQ(text, R"({"updatedAt":"2026-01-02","names":{"a/1":{"en":"Slam","ko":"강타"},"b/2":{}},"fetchedMs":7})");
    // Parsing is the inverse of serializing, which lets a saved cache be loaded again unchanged.
    EXPECT_EQ(parse_community_names(text), full);
    // Escapes, and bytes that are not UTF-8 written as U+FFFD.
    CommunityNames odd{std::nullopt, {{"q\"\\\n\x01", {{"en", "bad\xff"}}}}, -3};
    EXPECT_EQ(serialize_boss_names_cache(odd),
              "{\"updatedAt\":null,\"names\":{\"q\\\"\\\\\\n\\u0001\":{\"en\":\"bad\xEF\xBF\xBD\"}},\"fetchedMs\":-3}");
}

TEST_F(BossNamesTest, AFetchReplacesRecordAndFileAndTellsThePages) {
    // An updatedAt that is not a string reads as absent, and unknown fields such as "other" are
    // ignored; neither makes the fetch fail.
    serve(R"({"updatedAt":17,"names":{"a/1":{"en":"Slam"}},"other":[]})");
    const int64_t before = common::current_time_ms();
    auto moves = fetch();
    ASSERT_TRUE(moves) << moves.error();
    EXPECT_EQ(*moves, 1u);
    const CommunityNames now = record();
    EXPECT_EQ(now.updatedAt, std::nullopt);
    EXPECT_EQ(now.names, (std::map<std::string, std::map<std::string, std::string>>{{"a/1", {{"en", "Slam"}}}}));
    // fetchedMs is stamped from the local clock during the fetch; the reply has no such field.
    EXPECT_GE(now.fetchedMs, before);
    EXPECT_EQ(read_text(state->boss_names->path), serialize_boss_names_cache(now));
    EXPECT_EQ(updated_events(), std::vector<std::string>{serialize_boss_names_cache(now)});
    EXPECT_EQ(log.matching("[SERVER_CLOCK] boss_names sample").size(), 1u);
    EXPECT_EQ(log.matching("[BOSS_NAMES] fetched 1 named moves").size(), 1u);
    EXPECT_EQ(call("boss_names_get"), serialize_boss_names_cache(now));
}

TEST_F(BossNamesTest, AFailureChangesNothing) {
    const CommunityNames kept{"old", {{"a/1", {{"en", "Old"}}}}, 5};
    state->boss_names->record = kept;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first fetch.
    std::ofstream(state->boss_names->path) << serialize_boss_names_cache(kept);
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;  // a prefix
    };
    // A reply within the bound whose record, once saved, would not be: the
    // cache load could not read it back.
    std::string at_bound = R"({"names":{"a/1":{"en":")";
    // The 4 is the length of the closing quote and three braces, which brings the reply to exactly
    // kMaxBossNamesBytes. Saving adds updatedAt and fetchedMs, and that pushes the record over the
    // bound.
    at_bound += std::string(kMaxBossNamesBytes - at_bound.size() - 4, 'x') + R"("}}})";
    ASSERT_EQ(at_bound.size(), kMaxBossNamesBytes);
    // A body of nothing but spaces is not JSON either, so its "response too large" shows that the
    // size is judged before the text is parsed.
    const Case cases[] = {
        {"server error", "{}", 500, "HTTP 500"},
        {"not JSON", "{names", 200, "the reply is not JSON"},
        {"too large", std::string(kMaxBossNamesBytes + 1, ' '), 200, "response too large"},
        {"too large once saved", at_bound, 200, "response too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body, c.status);
        auto moves = fetch();
        ASSERT_FALSE(moves);
        EXPECT_TRUE(moves.error().starts_with(c.error)) << moves.error();
        EXPECT_EQ(record(), kept);
        EXPECT_EQ(read_text(state->boss_names->path), serialize_boss_names_cache(kept));
    }
    EXPECT_TRUE(updated_events().empty());
    // Only the 2xx replies offer their Date.
    EXPECT_EQ(log.matching("[SERVER_CLOCK] boss_names sample").size(), 3u);
}

// Valid JSON without a usable names map counts as a successful fetch of zero moves, unlike text
// that is not JSON. One bad value is enough: in the first body the 3 under b/1 discards the good
// a/1 entry too.
TEST_F(BossNamesTest, AnIllFormedNamesMapEmptiesTheRecord) {
    const std::string cases[] = {
        R"({"updatedAt":"u","names":{"a/1":{"en":"Slam"},"b/1":{"en":3}}})",
        R"({"names":{"a/1":"Slam"}})",
        R"({"names":null})",
        R"([1,2])",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        // Starts each case with an old name, so an empty map proves that the record was replaced
        // and not just left alone.
        state->boss_names->record = {"old", {{"a/1", {{"en", "Old"}}}}, 5};
        serve(body);
        auto moves = fetch();
        ASSERT_TRUE(moves) << moves.error();
        EXPECT_EQ(*moves, 0u);
        EXPECT_TRUE(record().names.empty());
        EXPECT_GT(record().fetchedMs, 0);
    }
    EXPECT_EQ(updated_events().size(), 4u);
}

TEST_F(BossNamesTest, AnUnprintableDateIsNotSampled) {
    // The two bytes after GMT are outside ASCII. The sample is skipped, but the fetch itself still
    // succeeds.
    serve(R"({"names":{}})", 200, "Sun, 06 Nov 2026 08:49:37 GMT\xC3\xA9");
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(log.matching("[SERVER_CLOCK] boss_names").empty());
}

TEST_F(BossNamesTest, AnUnwritableCacheWarnsButTheFetchSucceeds) {
    // A folder that does not exist fails the write, even for root.
    state->boss_names->path = folder / "missing" / kBossNamesFileName;
    serve(R"({"names":{"a/1":{"en":"Slam"}}})");
    // The answer is the number of moves. The new record and the event do not depend on the file,
    // so a failed write costs only the cache.
    EXPECT_EQ(call("boss_names_refresh"), "1");
    EXPECT_EQ(log.matching("[BOSS_NAMES] could not write " + state->boss_names->path.string() + ": ").size(), 1u);
    EXPECT_EQ(updated_events().size(), 1u);
    EXPECT_EQ(record().names.size(), 1u);
}

TEST_F(BossNamesTest, RefreshAndSubmitNeedAnAddress) {
    set_setting(config::kServiceBaseUrlKey, "");
    // With a name ready to send, the submission cannot be failing with "nothing_to_send"; the
    // missing address is the sole reason left.
    set_setting("assist.bossSkillNames", R"({"a/1":"Slam"})");
    EXPECT_EQ(call("boss_names_refresh"), fail("Web service address is not set"));
    EXPECT_EQ(call("boss_names_submit"), fail("Web service address is not set"));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(BossNamesTest, RefreshSchedule) {
    const BossNameRefresherTiming timing;
    BossNameRefreshSchedule schedule(timing);
    // The schedule is handed the time and reads no clock, so six hours can be tested without
    // waiting.
    const auto start = SteadyClock::time_point{} + std::chrono::hours(100);
    EXPECT_TRUE(schedule.due(start));
    schedule.fetched(start);
    EXPECT_FALSE(schedule.due(start + std::chrono::seconds(30)));
    // The default interval is 21,600 s, or 6 hours. One second short is not yet due; the exact
    // interval is.
    EXPECT_FALSE(schedule.due(start + std::chrono::seconds(21'599)));
    EXPECT_TRUE(schedule.due(start + std::chrono::seconds(21'600)));
}

TEST_F(BossNamesTest, TheRefresherFetchesAfterItsFirstWaitThenWaits) {
    serve(R"({"names":{}})", 500);
    run_boss_name_refresher(app, state->web_client, state->boss_names,
                            {.first_wait = std::chrono::milliseconds(50),
                             .check_every = std::chrono::milliseconds(10),
                             .refetch_after = std::chrono::hours(1)});
    // Polls for up to 3 s, since the first fetch comes from another thread after its 50 ms wait.
    for (int i = 0; i < 300 && service.count("GET") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.count("GET"), 1u);
    // Covers many 10 ms checks, so a retry after the 500 would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service.count("GET"), 1u);  // a failure also waits the whole interval
}

TEST_F(BossNamesTest, SubmitSendsTheFilteredNames) {
    EXPECT_EQ(call("boss_names_submit"), fail("nothing_to_send"));
    // Two of the five entries survive. "  Zed " is trimmed; the key with a hyphen, the number and
    // the name that is blank after trimming are dropped.
    set_setting("assist.bossSkillNames", R"({"z/1":"  Zed ","a_1/22":"Slam","bad-key/1":"x","b/1":5,"c/1":"  "})");
    serve("{}", 200, http_date_now(), R"({"accepted":2,"autoApproved":false})");
    EXPECT_EQ(call("boss_names_submit"), std::string(R"({"accepted":2,"autoApproved":false})"));
    auto seen = service.requests();
    // A single request also shows that autoApproved false starts no fetch.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/boss-skills/names");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Names go out in key order, whatever their order in the setting. The app version is spelled
    // out here, so this text must change along with it. "en" is the language when none is set.
    EXPECT_EQ(seen[0].body, R"({"appVersion":"1.1.55","lang":"en","names":{"a_1/22":"Slam","z/1":"Zed"}})");
    EXPECT_EQ(log.matching(R"([BOSS_NAMES] sent 2 names: {"accepted":2,"autoApproved":false})").size(), 1u);
    EXPECT_EQ(log.matching("[SERVER_CLOCK] boss_names_submit sample").size(), 1u);

    set_setting("vavUzuve.language", "ko");
    service.clear();
    ASSERT_TRUE(call("boss_names_submit"));
    EXPECT_NE(service.requests().at(0).body.find(R"("lang":"ko")"), std::string::npos);
}

TEST_F(BossNamesTest, SubmitRefreshesOnlyWhenApprovedAtOnce) {
    set_setting("assist.bossSkillNames", R"({"a/1":"Slam"})");
    struct Case {
        std::string reply;
        std::size_t gets;
    };
    // Only the boolean true inside an object counts as approval. The string "true", an array
    // around the object and null leave the record alone, and the submission still succeeds.
    const Case cases[] = {
        {R"({"autoApproved":true})", 1},
        {R"({"autoApproved":"true"})", 0},
        {R"([{"autoApproved":true}])", 0},
        {R"(null)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        service.clear();
        serve(R"({"names":{"a/1":{"en":"Slam"}}})", 200, http_date_now(), c.reply);
        auto answer = call("boss_names_submit");
        ASSERT_TRUE(answer) << answer.error();
        // The reply is passed on as parsed and written again, so its spacing may differ from what
        // the service sent.
        EXPECT_EQ(*answer, Json::parse(c.reply).dump());
        // Counted right after the answer, so the refresh must have run before the command
        // returned.
        EXPECT_EQ(service.count("GET"), c.gets);
    }
    EXPECT_EQ(record().names.size(), 1u);
}

TEST_F(BossNamesTest, SubmitFailures) {
    set_setting("assist.bossSkillNames", R"({"a/1":"Slam"})");
    service.set_handler([](const SeenRequest&, httplib::Response& response) { response.status = 502; });
    EXPECT_EQ(call("boss_names_submit"), fail("HTTP 502"));
    service.set_handler([](const SeenRequest&, httplib::Response& response) {
        response.set_content("<html>", "text/html");
    });
    auto answer = call("boss_names_submit");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("the reply is not JSON")) << answer.error();
    service.set_handler([](const SeenRequest&, httplib::Response& response) {
        response.set_content(std::string(kMaxSubmitReplyBytes + 1, ' '), "application/json");
    });
    EXPECT_EQ(call("boss_names_submit"), fail("response too large"));
    service.set_handler([](const SeenRequest&, httplib::Response& response) {
        // One million bytes of well-formed JSON, 500,000 arrays deep. It stays within the size
        // bound, so the depth limit is what refuses it.
        response.set_content(std::string(500'000, '[') + std::string(500'000, ']'), "application/json");
    });
    EXPECT_EQ(call("boss_names_submit"), fail("the reply nests deeper than 64 levels"));
}

}  // namespace
}  // namespace app
