/*
 * Checks the exchange of boss timers with a web service, first as a single call and then as a
 * repeating background task. Each test puts sightings into the process-wide timer store, lets a
 * local web service answer, and compares the requests it received with what the store then holds.
 * An exchange uploads queued sightings by POST, then reads the shared snapshot by GET and merges
 * it into the timers. The store outlives a single test, so both fixtures reset it first, and
 * access to it goes through its mutex because the task and the service handlers run beside the
 * test.
 */
#include "app/boss_schedule_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "common/clock.h"
#include "common/json.h"
#include "config/settings.h"
#include "services/http_client.h"
#include "services/local_web_service.h"
#include "store/data_storage.h"
#include "store/field_boss_timers.h"
#include "world/shared_boss_schedules.h"

namespace app {
namespace {

using common::json::Json;
using services::testing::LocalWebService;
using services::testing::SeenRequest;

constexpr int32_t kVerteronBoss = 2100003;
constexpr int32_t kVerteron = 1010;
const gamedata::ServerScope kScope{"EU", 1301};
const std::string kToken(63, 'a');

// Replaces the whole store, so timers merged by an earlier test or case cannot leak into the next
// one. Sightings are keyed by boss code; of two with the same code the later one wins.
void reset_timer_store(std::optional<gamedata::ServerScope> scope, std::vector<store::LocalSighting> sightings = {}) {
    std::lock_guard lock(store::field_boss_timers_mutex());
    auto& timers = store::field_boss_timers();
    timers = store::FieldBossTimerStore{};
    timers.initialised = true;
    timers.bound_scope = std::move(scope);
    for (const auto& sighting : sightings) timers.local_sightings[sighting.code] = sighting;
}

// Returns a copy made under the lock, so the caller can run its checks without holding the mutex.
std::map<int32_t, store::LocalSighting> local_sightings() {
    std::lock_guard lock(store::field_boss_timers_mutex());
    return store::field_boss_timers().local_sightings;
}

store::TimerScopes stored_timers() {
    std::lock_guard lock(store::field_boss_timers_mutex());
    return store::field_boss_timers().timers;
}

std::string envelope_text(const std::string& region, uint16_t server, std::vector<world::SharedEntry> entries) {
    return world::serialize_envelope({region, server, std::move(entries)});
}

class SharedScheduleExchange : public ::testing::Test {
protected:
    SharedScheduleExchange() {
        // One clock reading serves the whole test, so expected timestamps can be compared for
        // exact equality.
        now = common::current_time_ms();
        // The queued sighting is 1 s old and the reply's entry 5 s old; the different times show
        // which of the two a stored timer came from.
        reset_timer_store(kScope, {{0, now - 1000, kVerteronBoss, kVerteron}});
        reply_with(envelope_text("EU", 1301, {{kVerteronBoss, kVerteron, 0, now - 5000}}));
    }

    // GET answers `body`; POST answers `post_status`.
    void reply_with(std::string body, int post_status = 200) {
        // The handler runs after reply_with has returned, so it captures its values by copy.
        service.set_handler([body, post_status](const SeenRequest& request, httplib::Response& response) {
            if (request.method == "POST") {
                response.status = post_status;
                return;
            }
            response.set_content(body, "application/json");
        });
    }

    // Returns nullopt on success and the error text otherwise.
    std::optional<std::string> exchange(std::string_view token = kToken, bool upload = true) {
        return exchange_shared_boss_schedules(*client, service.base_url(), kScope, token, upload);
    }

    int64_t now = 0;
    LocalWebService service;
    std::shared_ptr<services::HttpClient> client = *services::create_http_client();
};

TEST_F(SharedScheduleExchange, UploadsFreshSightingsWithTheTokenThenReads) {
    EXPECT_EQ(exchange(), std::nullopt);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/dps/field-boss-schedules");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The body is compared with the output of the same serializer, so this checks which entries
    // are sent, not the wire format itself.
    EXPECT_EQ(seen[0].body, envelope_text("EU", 1301, {{kVerteronBoss, kVerteron, 0, now - 1000}}));
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/api/dps/field-boss-schedules?region=EU&serverId=1301");
    // The token goes out with the upload only; the read carries no Authorization header.
    EXPECT_EQ(seen[1].header("Authorization"), "");
    // An accepted upload takes the sighting off the queue.
    EXPECT_TRUE(local_sightings().empty());
    // The time is the snapshot's now - 5000, not the uploaded now - 1000, so the timer was merged
    // from the GET.
    EXPECT_EQ(stored_timers()["EU:1301"][kVerteronBoss], (store::BossTimer{kVerteron, 0, now - 5000, true}));
}

// Each case blocks the upload for one reason, while the read still runs and the call still
// succeeds.
TEST_F(SharedScheduleExchange, NoUploadWithoutPermissionTokenOrFreshSightings) {
    struct Case {
        const char* name;
        std::string token;
        bool allowed;
        int64_t seen_age_ms;
    };
    // A line break in a token would end the Authorization header and begin another, so such a
    // token leads to no upload. The last age is 300.5 s; time passing during the test only makes
    // that sighting older, so the case cannot turn fresh.
    const Case cases[] = {
        {"uploads switched off", kToken, false, 1000},
        {"no token", "", true, 1000},
        {"a token with a line break", "abc\r\nX-Evil: 1", true, 1000},
        {"sighting too old", kToken, true, 300'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the previous case, so the counts below belong to this one.
        service.clear();
        reset_timer_store(kScope, {{0, now - c.seen_age_ms, kVerteronBoss, kVerteron}});
        EXPECT_EQ(exchange(c.token, c.allowed), std::nullopt);
        EXPECT_EQ(service.count("POST"), 0u);
        EXPECT_EQ(service.count("GET"), 1u);
        EXPECT_EQ(local_sightings().size(), 1u);  // still queued
    }
}

TEST_F(SharedScheduleExchange, SnapshotSizeBound) {
    const std::string base = envelope_text("EU", 1301, {{kVerteronBoss, kVerteron, 0, now - 5000}});
    // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else:
    // 65,536 bytes are accepted and 65,537 are refused.
    std::string exact = base + std::string(65'536 - base.size(), ' ');
    reply_with(exact);
    EXPECT_EQ(exchange("", false), std::nullopt);
    EXPECT_EQ(stored_timers()["EU:1301"].size(), 1u);

    // Removes the timer merged by the first half, which would otherwise fail the check for an
    // empty store.
    reset_timer_store(kScope);
    reply_with(exact + " ");
    EXPECT_EQ(exchange("", false), "snapshot too large");
    EXPECT_TRUE(stored_timers().empty());
}

TEST_F(SharedScheduleExchange, ReadErrors) {
    struct Case {
        const char* name;
        std::string body;
        int get_status;
        std::string error;
    };
    // The scope must match exactly, server and letter case of the region included. A status
    // without a known reason phrase still gives an error of the same shape.
    const Case cases[] = {
        {"other server", envelope_text("EU", 1302, {}), 200, "snapshot scope mismatch"},
        {"region in other case", envelope_text("eu", 1301, {}), 200, "snapshot scope mismatch"},
        {"not found", "", 404, "read HTTP 404 Not Found"},
        {"odd status", "", 599, "read HTTP 599 <unknown status code>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_handler([c](const SeenRequest& request, httplib::Response& response) {
            if (request.method == "POST") {
                response.status = 500;  // dropped: the read error wins
                return;
            }
            response.status = c.get_status;
            response.set_content(c.body, "application/json");
        });
        reset_timer_store(kScope, {{0, now - 1000, kVerteronBoss, kVerteron}});
        EXPECT_EQ(exchange(), c.error);
        EXPECT_TRUE(stored_timers().empty());
    }
    // Here the scope matches but the entries are missing. Only the field's name is looked for, so
    // the rest of the error's wording may change.
    reply_with(R"({"region":"EU","serverId":1301})");
    auto error = exchange("", false);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("entries"), std::string::npos) << *error;
}

// The upload error is returned only after the read has been done and merged. The sighting stays
// queued, so a later exchange can send it again.
TEST_F(SharedScheduleExchange, AFailedUploadStillReadsAndMerges) {
    reply_with(envelope_text("EU", 1301, {{kVerteronBoss, kVerteron, 0, now - 5000}}), 500);
    EXPECT_EQ(exchange(), "upload HTTP 500 Internal Server Error");
    EXPECT_EQ(service.count("GET"), 1u);
    EXPECT_EQ(local_sightings().size(), 1u);
    EXPECT_EQ(stored_timers()["EU:1301"].size(), 1u);
}

TEST_F(SharedScheduleExchange, TooManyEntriesMergeNothingAndSucceed) {
    // All 201 entries name the same boss, so merging even one would leave a timer; the empty store
    // shows that the whole snapshot was dropped.
    reply_with(envelope_text("EU", 1301, std::vector<world::SharedEntry>(201, {kVerteronBoss, kVerteron, 0, now})));
    EXPECT_EQ(exchange("", false), std::nullopt);
    EXPECT_TRUE(stored_timers().empty());
}

TEST_F(SharedScheduleExchange, ASightingRenewedDuringTheUploadStaysQueued) {
    // The sighting goes out with now - 1000 and becomes now while the POST is being answered.
    // Clearing the queue by boss code alone would lose the newer time. The handler waits for the
    // store mutex before it answers, so the exchange must not hold that mutex while it sends.
    service.set_handler([this](const SeenRequest& request, httplib::Response& response) {
        if (request.method == "POST") {
            std::lock_guard lock(store::field_boss_timers_mutex());
            store::field_boss_timers().local_sightings[kVerteronBoss].seenAtMs = now;  // a new packet
            return;
        }
        response.set_content(envelope_text("EU", 1301, {}), "application/json");
    });
    EXPECT_EQ(exchange(), std::nullopt);
    auto left = local_sightings();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[kVerteronBoss].seenAtMs, now);
}

// The task on a headless core whose combat store names the player's server.
class SharedScheduleTask : public ::testing::Test {
protected:
    SharedScheduleTask() {
        reset_timer_store(std::nullopt);
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        (void)state->settings->set_setting(config::kServiceBaseUrlKey, service.base_url());
        (void)state->settings->set_setting(config::kUploadTokenKey, kToken);
        state->store = store::new_data_storage();
        app.manage<AppState>(state);
        // The reply takes its scope from the request's query, because a snapshot for another
        // region or server would be refused as a mismatch. A POST returns without setting a
        // status, which counts as success.
        service.set_handler([](const SeenRequest& request, httplib::Response& response) {
            if (request.method == "POST") return;
            const std::string region = request.target.find("region=NAE") != std::string::npos ? "NAE" : "EU";
            const uint16_t server = region == "NAE" ? 1101 : 1301;
            response.set_content(envelope_text(region, server, {}), "application/json");
        });
    }

    void set_server(std::optional<uint16_t> server) {
        // The task may be reading the combat store on its own thread, so the write takes the lock.
        std::unique_lock lock(state->store->mutex);
        state->store->data.local_server_id = server;
    }

    // Waits up to 3 s for `done`.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check, since the condition may have come true during the final sleep.
        return done();
    }

    testing::TempFolder folder;
    LocalWebService service;
    // Members are destroyed in reverse order, so the core goes before the service it calls and
    // before the folder it was built on.
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(SharedScheduleTask, FollowsTheServerAndExchangesOncePerPeriod) {
    set_server(1301);
    // With a period of one hour, a second read within the test can only come from the change of
    // server.
    run_shared_boss_schedules(app, {.tick = std::chrono::milliseconds(20), .period = std::chrono::hours(1)});
    ASSERT_TRUE(eventually([&] { return service.count("GET") == 1; }));
    {
        std::lock_guard lock(store::field_boss_timers_mutex());
        EXPECT_EQ(store::field_boss_timers().bound_scope, kScope);
        // Queued while 1301 is bound. The later checks for no POST and an empty queue show that it
        // is dropped on the switch, not sent under the new server.
        store::field_boss_timers().local_sightings[kVerteronBoss] = {0, common::current_time_ms(), kVerteronBoss,
                                                                     kVerteron};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service.count("GET"), 1u);  // the period has not passed

    set_server(1101);  // another server: exchanged at the next tick, old sightings gone
    ASSERT_TRUE(eventually([&] { return service.count("GET") == 2; }));
    EXPECT_EQ(service.count("POST"), 0u);
    EXPECT_EQ(service.requests().back().target, "/api/dps/field-boss-schedules?region=NAE&serverId=1101");
    EXPECT_TRUE(local_sightings().empty());

    // Losing the server unbinds the scope as well.
    set_server(std::nullopt);
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(store::field_boss_timers_mutex());
        return !store::field_boss_timers().bound_scope.has_value();
    }));
}

TEST_F(SharedScheduleTask, UploadsUnlessTheSettingIsExactlyFalse) {
    struct Case {
        std::optional<std::string> setting;
        std::size_t posts;
    };
    const Case cases[] = {{std::nullopt, 1}, {"true", 1}, {"False", 1}, {"false", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        // Each case needs its own core and task, because the one-hour period of an earlier task
        // would hold back the next exchange.
        HeadlessApp core{folder.path()};
        core.manage<AppState>(state);
        if (c.setting) {
            (void)state->settings->set_setting("vavUzuve.uploadEnabled", *c.setting);
        } else {
            (void)state->settings->update([](auto& map) { map.erase("vavUzuve.uploadEnabled"); });
        }
        service.clear();
        // The scope is bound beforehand to the server set below. The task then sees no change of
        // server, which would drop the queued sighting before its upload.
        reset_timer_store(kScope, {{0, common::current_time_ms(), kVerteronBoss, kVerteron}});
        set_server(1301);
        run_shared_boss_schedules(core, {.tick = std::chrono::milliseconds(10), .period = std::chrono::hours(1)});
        // The upload comes before the read, so once the GET has arrived the number of POSTs is
        // final.
        ASSERT_TRUE(eventually([&] { return service.count("GET") == 1; }));
        EXPECT_EQ(service.count("POST"), c.posts);
    }
}

TEST_F(SharedScheduleTask, IdleWithoutAServiceAddress) {
    (void)state->settings->set_setting(config::kServiceBaseUrlKey, "");
    set_server(1301);
    run_shared_boss_schedules(app, {.tick = std::chrono::milliseconds(10), .period = std::chrono::milliseconds(10)});
    // Waiting for the scope proves that the task is ticking; without this, an empty request list
    // could just mean that it had not started.
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(store::field_boss_timers_mutex());
        return store::field_boss_timers().bound_scope.has_value();
    }));
    // Long enough for several 10 ms periods to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace app
