/*
 * Runs the fight upload tasks against a local web service and checks what was sent, logged, stored
 * and handed on. The fixture's job() wires a task to recorders: waits go to waits_, page events to
 * events_ and background retries to retries_, so no test sleeps through a delay. A test saves a
 * record, sets the replies with answer(), drives the coroutine to its end with run(), and then
 * reads the requests and the stored status back. The partner upload is a plain call without a
 * coroutine, and two tests use a self-signed TLS server or a bare HTTP client instead.
 */
#include "services/fight_upload.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <asio/io_context.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/json.h"
#include "history/fight_history.h"
#include "logging/logger.h"
#include "services/local_web_service.h"
#include "services/upload_payload.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using testing::LocalWebService;
using testing::SeenRequest;

// Stands in for the timer. The asked delays are kept in order, and on_wait lets a test change the
// store at the moment a task is waiting between two attempts.
struct Waits {
    std::vector<int64_t> ms;
    std::function<void()> on_wait;
};

// An asio awaitable starts when it is awaited, so a delay is noted when the task really waits, not
// when the wait is created. The Waits object must outlive the task, as only its address is kept.
asio::awaitable<void> record_wait(Waits* waits, std::chrono::milliseconds d) {
    waits->ms.push_back(d.count());
    if (waits->on_wait) waits->on_wait();
    co_return;
}

// Blocks until the task has finished, since io.run() returns when no work is left. An exception
// from the task is thrown again in the completion handler and leaves through io.run(), so it fails
// the calling test instead of being lost.
void run(asio::awaitable<void> task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

// The defaults describe a fight that the startup retry would send: pending, final and with a boss
// kill time. Tests switch off one of these at a time to see the fight skipped.
history::FightRecord fight(std::string id, int64_t start_ms = 1000, bool is_final = true) {
    history::FightRecord r;
    r.id = std::move(id);
    r.boss_name = "Boss";
    r.target_id = 5;
    r.start_time_ms = start_ms;
    r.duration_ms = 1000;
    r.is_final = is_final;
    r.upload_status = "pending";
    r.details.boss_killed_ms = 900;
    analysis::DetailsActorSummary a;
    a.actor_id = 1;
    a.nickname = "Alice";
    r.actors = {a};
    return r;
}

class FightUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel apart. The folder is cleared
        // first because a process id can come back after a run that left its files behind.
        data_ = fs::temp_directory_path() /
                ("fight_upload_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_);
        history_dir_ = data_ / "history";
        fs::create_directories(history_dir_);
    }
    void TearDown() override { fs::remove_all(data_); }

    void save(const history::FightRecord& r) { ASSERT_TRUE(history::save_fight_record(history(), r)); }
    // Makes a new object on each call. The tasks get just the folder path, so the tests and the
    // tasks share no FightHistory object.
    history::FightHistory history() const { return history::FightHistory(history_dir_); }
    // A read error comes back in angle brackets, so it cannot pass for a real status and shows up
    // in the failed comparison.
    std::string record_status(const std::string& id) const {
        auto r = history::read_fight_record(history(), id);
        return r ? r->upload_status : "<" + r.error() + ">";
    }
    // The status is kept in the record and in the fight list, and a task has to update both, so
    // the tests look at each of them.
    std::string index_status(const std::string& id) const {
        for (const auto& e : history::list_fights(history())) {
            if (e.id == id) return e.upload_status;
        }
        return "<none>";
    }
    // The callbacks hold the fixture's address, so the job must be run while the test is alive.
    // The start text differs from the document built from a stored record, which lets a test tell
    // which of the two was sent.
    UploadJob job(const std::string& id) {
        UploadJob j;
        j.history_dir = history_dir_;
        j.fight_id = id;
        j.payload_json = "{\"start\":true}";
        j.name_tables = std::make_shared<i18n::NameTables>();
        j.target = {service_url(web_.base_url(), kFightsPath), "tok123"};
        j.wait = [this](std::chrono::milliseconds d) { return record_wait(&waits_, d); };
        j.emit = [this](std::string_view event, std::string_view text) {
            events_.emplace_back(std::string(event), std::string(text));
        };
        j.start_background_retry = [this](BackgroundRetryJob b) { retries_.push_back(std::move(b)); };
        return j;
    }
    // Replies with the statuses in turn and then repeats the last one: {503, 503, 200} gives 200
    // from the third request on, and {401} gives 401 each time. The list must hold at least one
    // status, as size() - 1 would wrap on an empty one.
    void answer(std::vector<int> statuses, std::string body = "nope") {
        // The counter is shared because the handler's own captures are const and copies of the
        // handler must go on counting together.
        auto next = std::make_shared<std::size_t>(0);
        web_.set_handler([statuses, body, next](const SeenRequest&, httplib::Response& response) {
            const std::size_t i = std::min(*next, statuses.size() - 1);
            ++*next;
            response.status = statuses[i];
            response.set_content(body, "text/plain");
        });
    }

    fs::path data_;
    fs::path history_dir_;
    LocalWebService web_;
    Waits waits_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<BackgroundRetryJob> retries_;
};

TEST_F(FightUploadTest, ServerErrorsAreRetriedUntilAccepted) {
    save(fight("f1"));
    answer({503, 503, 200});
    logging::LogCapture log{logging::Level::Info};
    run(upload_fight(job("f1")));

    const auto seen = web_.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/dps/fights");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok123");
        EXPECT_EQ(r.body, seen[0].body);
    }
    // The attempts send the stored record's document, not the start text.
    auto stored = history::read_fight_record(history(), "f1");
    // The empty tables here match the empty name tables in job(), so both sides build the same
    // document.
    EXPECT_EQ(seen[0].body, upload_payload_text(build_upload_payload(*stored, {})));
    // Three attempts have two waits between them; nothing is waited after the accepted one.
    EXPECT_EQ(waits_.ms, (std::vector<int64_t>{3000, 3000}));
    EXPECT_EQ(record_status("f1"), "ok");
    EXPECT_EQ(index_status("f1"), "ok");
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(retries_.empty());
    // The first two timeouts are told apart by the log: 15 seconds is named once and 35 seconds
    // once, although three requests were sent.
    EXPECT_EQ(log.matching("timeout 15s").size(), 1u);
    EXPECT_EQ(log.matching("timeout 35s").size(), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
}

TEST_F(FightUploadTest, ClientErrorHandsTheFightToThePages) {
    save(fight("f1"));
    // The line break in the body checks the log line below: CR and LF each become a space, which
    // gives the two spaces in "bad  token".
    answer({401}, "bad\r\ntoken");
    logging::LogCapture log{logging::Level::Info};
    run(upload_fight(job("f1")));

    // A 401 ends the attempts at once, unlike a 503, but the fight still goes to the pages and to
    // the background retry.
    EXPECT_EQ(web_.requests().size(), 1u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "upload-fight");
    const std::string& text = events_[0].second;
    EXPECT_TRUE(text.starts_with("{\"fightId\":\"f1\",\"payloadJson\":\"")) << text;
    // The pages hear no token.
    EXPECT_EQ(text.find("tok123"), std::string::npos) << text;
    const Json event = Json::parse(text);
    // payloadJson is a string that holds JSON text, not a nested object, and it equals the body
    // that the service refused.
    EXPECT_EQ(event["payloadJson"].get<std::string>(), web_.requests()[0].body);
    // The handover is no final result, so the fight stays pending for whoever sends it next.
    EXPECT_EQ(record_status("f1"), "pending");
    ASSERT_EQ(retries_.size(), 1u);
    EXPECT_EQ(retries_[0].fight_id, "f1");
    ASSERT_EQ(log.matching("HTTP 401: bad  token").size(), 1u);
    EXPECT_EQ(log.matching("[UPLOAD] emitting upload-fight event for frontend fetch").size(), 1u);
}

TEST_F(FightUploadTest, StoredOkEndsTheTaskAndMissingRecordSendsTheStartText) {
    save(fight("f1"));
    answer({503});
    // Another sender finishes the fight during the first wait. The task has to read the status
    // again after waiting, or it would send the fight a second time.
    waits_.on_wait = [this] { history::update_upload_status(history(), "f1", "ok"); };
    run(upload_fight(job("f1")));
    EXPECT_EQ(web_.requests().size(), 1u);
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(retries_.empty());

    web_.clear();
    // This also drops on_wait, so the second half does not mark f1 again.
    waits_ = {};
    answer({503});
    // No record has this id, so there is no stored document or status to read, and the three
    // attempts fall back to the text given at the start.
    run(upload_fight(job("gone")));
    ASSERT_EQ(web_.requests().size(), 3u);
    EXPECT_EQ(web_.requests()[2].body, "{\"start\":true}");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(Json::parse(events_[0].second)["payloadJson"], "{\"start\":true}");
}

TEST_F(FightUploadTest, FailedSendsHandOverAfterThreeAttempts) {
    save(fight("f1"));
    auto j = job("f1");
    // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
    // status. Such failures are retried like a 503.
    j.target.url = "http://127.0.0.1:1/api/dps/fights";
    logging::LogCapture log{logging::Level::Info};
    run(upload_fight(std::move(j)));
    for (const char* line : {"attempt 1 failed: ", "attempt 2 failed: ", "attempt 3 failed: "}) {
        EXPECT_EQ(log.matching(line).size(), 1u) << line;
    }
    EXPECT_EQ(waits_.ms, (std::vector<int64_t>{3000, 3000}));
    EXPECT_EQ(log.matching("all attempts failed").size(), 1u);
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(retries_.size(), 1u);
}

TEST_F(FightUploadTest, OnlyPrintableDateHeadersFeedTheClock) {
    save(fight("f1"));
    // The second date holds the control character 0x7f. The upload succeeds in both rounds, but
    // just the first date may reach the clock.
    for (std::string date : {std::string("Tue, 15 Dec 2026 05:00:00 GMT"), std::string("Tue, 15 Dec \x7f 05:00 GMT")}) {
        web_.set_handler([date](const SeenRequest&, httplib::Response& response) {
            response.status = 200;
            response.set_header("Date", date);
        });
        // The round before left the fight "ok", which would end the next upload early.
        history::update_upload_status(history(), "f1", "pending");
        logging::LogCapture log{logging::Level::Info};
        run(upload_fight(job("f1")));
        const bool printable = date.find('\x7f') == std::string::npos;
        EXPECT_EQ(log.matching("[SERVER_CLOCK] upload").size(), printable ? 1u : 0u) << date;
    }
}

TEST_F(FightUploadTest, BackgroundRetryWaitsThreeTimesThenFails) {
    save(fight("f1"));
    answer({401});
    logging::LogCapture log{logging::Level::Info};
    run(retry_upload_in_background({history_dir_, "f1", nullptr, job("f1").target,
                                    [this](std::chrono::milliseconds d) { return record_wait(&waits_, d); }}));
    // The wait comes before each attempt, so three delays go with three requests. A 401 does not
    // end this loop early, though it does end the attempts of upload_fight().
    EXPECT_EQ(waits_.ms, (std::vector<int64_t>{60'000, 120'000, 300'000}));
    EXPECT_EQ(web_.requests().size(), 3u);
    EXPECT_EQ(log.matching("background retry HTTP 401 Unauthorized for f1: nope").size(), 3u);
    EXPECT_EQ(log.matching("(delay=300s)").size(), 1u);
    EXPECT_EQ(log.matching("all retries exhausted for f1").size(), 1u);
    // Once the last attempt has failed the status leaves "pending", in the record as well as in
    // the list.
    EXPECT_EQ(record_status("f1"), "failed");
    EXPECT_EQ(index_status("f1"), "failed");
}

TEST_F(FightUploadTest, BackgroundRetryOfADeletedRecordMarksOnlyTheIndex) {
    save(fight("f1"));
    // Removes the record but leaves its entry in the fight list, as if the fight had been deleted
    // while its retry was waiting.
    fs::remove(history_dir_ / "f1.json");
    answer({200});
    run(retry_upload_in_background({history_dir_, "f1", nullptr, job("f1").target,
                                    [this](std::chrono::milliseconds d) { return record_wait(&waits_, d); }}));
    EXPECT_EQ(web_.requests().size(), 0u);
    EXPECT_EQ(index_status("f1"), "failed");
    // Marking the fight as failed must not bring the deleted record back as a new file.
    EXPECT_FALSE(fs::exists(history_dir_ / "f1.json"));

    save(fight("f2"));
    // The fight becomes "ok" during the first wait, so the retry ends without a single request and
    // leaves the status alone.
    waits_.on_wait = [this] { history::update_upload_status(history(), "f2", "ok"); };
    run(retry_upload_in_background({history_dir_, "f2", nullptr, job("f2").target,
                                    [this](std::chrono::milliseconds d) { return record_wait(&waits_, d); }}));
    EXPECT_EQ(web_.requests().size(), 0u);
    EXPECT_EQ(record_status("f2"), "ok");
}

TEST(PendingUploads, Selection) {
    // A fixed time, 100 days in milliseconds, keeps the cases independent of the real clock.
    const int64_t now = 100 * 86'400'000LL;
    const int64_t hour = 3'600'000;
    struct Case {
        std::string status;
        int64_t start;
        bool selected;
    };
    // A fight is picked when its status is exactly "pending" or "failed" and it began less than 24
    // hours ago. 23 hours passes, exactly 24 hours does not, and a start in the future passes too.
    // "Pending" with a capital is not a match.
    const Case cases[] = {
        {"pending", now - 23 * hour, true}, {"failed", now - 23 * hour, true}, {"failed", now - 25 * hour, false},
        {"ok", now, false},                 {"", now, false},                  {"Pending", now, false},
        {"pending", now + hour, true},      {"pending", now - 24 * hour, false},
    };
    for (const Case& c : cases) {
        history::FightSummary s;
        s.id = "x";
        s.upload_status = c.status;
        s.start_time_ms = c.start;
        EXPECT_EQ(select_pending_uploads({s}, now).size(), c.selected ? 1u : 0u) << c.status << " " << c.start;
    }
}

TEST_F(FightUploadTest, StartupRetrySendsFinalKilledFightsTenSecondsApart) {
    // The start times lie a few seconds before the real time, which keeps the four fights well
    // inside the 24-hour window.
    const int64_t now = common::current_time_ms();
    save(fight("a", now - 1000));
    save(fight("b", now - 2000, false));
    auto no_kill = fight("c", now - 3000);
    no_kill.details.boss_killed_ms.reset();
    save(no_kill);
    save(fight("d", now - 4000));
    answer({500, 200});
    const auto target = job("a").target;
    for (const char* setting : {"false", "FALSE"}) {
        // The replies set above have to survive this call. The "false" round sends nothing, so 500
        // and 200 are both still unused when the second round begins.
        web_.clear();
        waits_ = {};
        logging::LogCapture log{logging::Level::Info};
        // This task takes the data folder, not the history folder inside it that the other jobs
        // get.
        run(retry_pending_uploads(
            {data_, nullptr, [setting] { return std::optional<std::string>(setting); },
             [target](std::string_view) { return std::optional<UploadTarget>(target); },
             [this](std::chrono::milliseconds d) { return record_wait(&waits_, d); }}));
        // The count covers the pending fights before they are checked further, so b (not final)
        // and c (no kill) are in it although neither is sent.
        EXPECT_EQ(log.matching("[UPLOAD] startup retry: 4 fights to re-upload").size(), 1u) << setting;
        // Only the exact text "false" turns the retry off. The setting stops the sending after the
        // first 30-second wait, while "FALSE" lets it go on.
        if (std::string(setting) == "false") {
            EXPECT_EQ(web_.requests().size(), 0u);
            EXPECT_EQ(waits_.ms, std::vector<int64_t>{30'000});
            continue;
        }
        EXPECT_EQ(web_.requests().size(), 2u);
        // After the first 30 seconds there is one 10-second wait for each fight sent, a and d. The
        // skipped fights b and c cost no wait.
        EXPECT_EQ(waits_.ms, (std::vector<int64_t>{30'000, 10'000, 10'000}));
        EXPECT_EQ(log.matching("startup retry HTTP 500 Internal Server Error: a: nope").size(), 1u);
        EXPECT_EQ(log.matching("startup retry succeeded: d").size(), 1u);
    }
    // A refused startup retry leaves the fight pending instead of marking it failed.
    EXPECT_EQ(index_status("a"), "pending");
    EXPECT_EQ(index_status("b"), "pending");
    EXPECT_EQ(index_status("d"), "ok");
}

TEST(PartnerUpload, KeyChoice) {
    // The environment value wins over the setting, and blanks around the chosen key are cut off. A
    // null, blank or non-UTF-8 environment value falls through to the setting, and with both blank
    // the key is empty.
    EXPECT_EQ(choose_partner_key("env-key ", " set "), "env-key");
    EXPECT_EQ(choose_partner_key("   ", " set "), "set");
    EXPECT_EQ(choose_partner_key(nullptr, "set"), "set");
    EXPECT_EQ(choose_partner_key("\xff\xfe", "set"), "set");
    EXPECT_EQ(choose_partner_key(nullptr, "  "), "");
}

TEST(PartnerUpload, OneRequestRedirectNotFollowed) {
    LocalWebService web;
    web.set_handler([](const SeenRequest&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/elsewhere");
        response.set_content("moved\nhere", "text/plain");
    });
    logging::LogCapture log{logging::Level::Info};
    // The last field is an optional check: null lets the upload go ahead, while the one below that
    // returns false stops it before the request.
    upload_fight_to_partner({"f1", "{\"a\":1}", web.base_url(), "key", nullptr});
    const auto seen = web.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/partner/aion2/fights");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer key");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    EXPECT_EQ(log.matching("[ZINT_UPLOAD] f1 HTTP 302 Found: moved here").size(), 1u);

    upload_fight_to_partner({"f2", "{}", web.base_url(), "", nullptr});
    EXPECT_EQ(log.matching("[ZINT_UPLOAD] f2 skipped: partner key is not configured").size(), 1u);
    upload_fight_to_partner({"f3", "{}", web.base_url(), "key", [] { return false; }});
    // Still the one request from f1: neither the empty key nor the refusing check reached the
    // service.
    EXPECT_EQ(web.requests().size(), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
}

// `openssl s_server` with a fresh self-signed certificate on 127.0.0.1.
class SelfSignedServer {
public:
    // If any step fails, port_ stays 0 and the test can skip itself, so a machine without openssl
    // does not fail.
    explicit SelfSignedServer(const fs::path& folder) {
        const std::string key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string();
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                                 key + " -out " + cert + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's standard output goes into the pipe, which is how the chosen port is
        // learned. The child closes the read end, as only this process reads.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Port 0 lets the system pick a free port, so parallel runs do not clash.
        std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"};
        // The pointers refer to the strings in args, so args must not change until the spawn is
        // done. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool spawned = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (!spawned) {
            // The value of pid_ is unspecified after a failed spawn, and the destructor must not
            // signal some other process.
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        // "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string text;
        // Reads byte by byte until a line end follows "ACCEPT". While that word is missing, the
        // inner find gives npos and so does the outer one, so earlier lines do not stop the loop.
        // This process has closed its write end, so a server that exits early ends the loop
        // through end of file.
        char c = 0;
        while (text.find('\n', text.find("ACCEPT")) == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
        ::close(out[0]);
        if (auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) port_ = std::atoi(text.c_str() + at + 17);
    }
    ~SelfSignedServer() {
        // The guard matters because kill() with process id 0 signals the whole process group, the
        // test included. Waiting afterwards leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

TEST_F(FightUploadTest, SelfSignedServerIsRefused) {
    SelfSignedServer tls(data_);
    if (tls.port() == 0) GTEST_SKIP() << "openssl could not start a TLS server";
    const std::string base = "https://127.0.0.1:" + std::to_string(tls.port());
    logging::LogCapture log{logging::Level::Info};
    upload_fight_to_partner({"f1", "{}", base, "key", nullptr});
    const auto failed = log.matching("[ZINT_UPLOAD] f1 failed: ");
    ASSERT_EQ(failed.size(), 1u);
    // The reason has to name the certificate, so a server that merely could not be reached does
    // not pass this test.
    EXPECT_NE(failed[0].find("certificate"), std::string::npos) << failed[0];
    EXPECT_EQ(log.matching("response=").size(), 0u);

    // The fight upload must refuse the same server, and it treats the refusal as a failed send,
    // with all three attempts used.
    auto j = job("f1");
    j.target = {base + "/api/dps/fights", "tok"};
    run(upload_fight(std::move(j)));
    EXPECT_EQ(log.matching("attempt 3 failed: ").size(), 1u);
}

TEST(UploadRequests, HeaderOrderAndTokenOnlyOverHttps) {
    const auto request = fights_request({"https://h/api/dps/fights", "t"}, "{}", std::chrono::seconds(15));
    // The fields are compared as a list, so their order counts too.
    EXPECT_EQ(request.headers,
              (HttpFields{{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}));
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(15'000));
    // A target exists only when the token may travel: over https, or over plain http to this
    // machine. An empty address or an empty token gives none.
    EXPECT_TRUE(fight_upload_target("https://h", "t", "f"));
    EXPECT_TRUE(fight_upload_target("http://127.0.0.1:5", "t", "f"));
    EXPECT_FALSE(fight_upload_target("http://h", "t", "f"));
    EXPECT_FALSE(fight_upload_target("", "t", "f"));
    EXPECT_FALSE(fight_upload_target("https://h", "", "f"));
}

TEST(ResponseSnippet, CapsAtTheLimitAndReplacesLineEnds) {
    LocalWebService web;
    // A line has 14 bytes, so the 1024-byte cut falls after 73 whole lines (1022 bytes) and the
    // letters "li", in the middle of a line. The replacement swaps byte for byte and keeps the
    // length.
    std::string long_body;
    while (long_body.size() < 5000) long_body += "line of text\r\n";
    std::string long_snippet = long_body.substr(0, 1024);
    std::replace(long_snippet.begin(), long_snippet.end(), '\r', ' ');
    std::replace(long_snippet.begin(), long_snippet.end(), '\n', ' ');
    // A character cut at the limit ends the snippet as U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {long_body, long_snippet},
        {std::string(1023, 'a') + "\xc3\xa9tail", std::string(1023, 'a') + "\xef\xbf\xbd"},
        {"", ""},
    };
    auto client = create_http_client();
    ASSERT_TRUE(client);
    for (const auto& [body, expected] : cases) {
        web.set_handler([body](const SeenRequest&, httplib::Response& response) {
            response.status = 500;
            response.set_content(body, "text/plain");
        });
        HttpRequest request;
        request.url = web.base_url() + "/x";
        // The replies have status 500, and this limit asks for the start of an error body, which
        // read_response_snippet() then turns into one line.
        request.error_snippet_bytes = kResponseSnippetBytes;
        auto reply = (*client)->send(request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(read_response_snippet(*reply), expected);
    }
}

}  // namespace
}  // namespace services
