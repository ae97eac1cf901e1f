/*
 * Tests the two ways a finished fight leaves the app: the partner upload and the upload to the
 * service, whose outcome is stored with the saved fight. Both read their address and key from the
 * settings in the shared AppState and send in the background to a local web server that answers
 * 201. The tests therefore poll for a log line or a stored status before they look at the
 * requests. Results reported by a page go through the same stored status.
 */
#include "app/upload_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.h"
#include "app/headless_app.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "logging/startup_fixture.h"
#include "services/local_web_service.h"

namespace app {
namespace {

using services::testing::LocalWebService;
using services::testing::SeenRequest;

// Polls every 10 ms and gives up after 10 seconds. The condition is tested before the clock, so
// one that already holds returns at once.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A finished fight with the boss killed; the tests vary nothing but its id.
history::FightRecord fight(std::string id) {
    history::FightRecord r;
    r.id = std::move(id);
    r.boss_name = "Boss";
    r.duration_ms = 1000;
    r.is_final = true;
    r.details.boss_killed_ms = 10;
    return r;
}

class FightUploadApp : public ::testing::Test {
protected:
    // The member initialisers have run by now, so the folder, the state and the app exist. The
    // state is managed here because the upload functions receive just the app and have to find the
    // settings through it.
    FightUploadApp() {
        state->settings = std::make_shared<config::Settings>(folder / config::kSettingsFileName);
        state->data_folder = folder;
        app.manage<AppState>(state);
        service.set_handler([](const SeenRequest&, httplib::Response& response) { response.status = 201; });
    }
    void set(std::string_view key, std::string value) {
        (void)state->settings->set_setting(std::string(key), std::move(value));
    }

    std::filesystem::path folder = startup_test::fresh_folder("fight_upload");
    startup_test::LogCapture log{folder};
    LocalWebService service;
    HeadlessApp app{folder};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(FightUploadApp, PartnerUploadOncePerFightWhileExactlyTrue) {
    // Keeps a key from the environment of the machine out of the test, so the one expected in the
    // request is the one from the settings.
    startup_test::EnvOverride no_key("ZINT_KEY", std::nullopt);
    set(services::kPartnerBaseUrlKey, service.base_url());
    set(services::kPartnerKeyKey, " key ");
    std::set<std::string> ids;
    set(kPartnerEnabledKey, "True");
    queue_partner_upload(fight("f1"), nullptr, app, ids);
    // "True" does not count as "true". The id is not remembered either, so the same fight can
    // still be sent once the setting is right.
    EXPECT_TRUE(ids.empty());

    set(kPartnerEnabledKey, "true");
    queue_partner_upload(fight("f1"), nullptr, app, ids);
    queue_partner_upload(fight("f1"), nullptr, app, ids);
    ASSERT_TRUE(eventually([&] { return log.matching("[ZINT_UPLOAD] f1 response=201 Created").size() == 1; }));
    // The first response is already logged; the pause gives a wrongly queued second upload time to
    // reach the server before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The setting holds " key " with spaces around it, and they are trimmed before the header is
    // built.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer key");
    EXPECT_EQ(ids, std::set<std::string>{"f1"});
}

TEST_F(FightUploadApp, SavedFightIsSentWhenAddressAndTokenAreSet) {
    auto history = std::make_shared<history::FightHistory>(folder / "history");
    std::filesystem::create_directories(history->folder());
    // The upload writes its status into the saved record, so the fight has to be in the history
    // first.
    ASSERT_TRUE(history::save_fight_record(*history, fight("f1")));

    start_fight_upload(fight("f1"), nullptr, app, history->folder());
    // Read without polling: with nothing to send, the status is already stored when the call
    // returns. The list of fights must show the same value as the record.
    EXPECT_EQ(history::read_fight_record(*history, "f1")->upload_status, "off");
    EXPECT_EQ(history::list_fights(*history).front().upload_status, "off");
    EXPECT_EQ(log.matching("not sent: the service address or upload token setting is empty").size(), 1u);

    set(config::kServiceBaseUrlKey, service.base_url());
    set(config::kUploadTokenKey, "secret-token");
    start_fight_upload(fight("f1"), nullptr, app, history->folder());
    ASSERT_TRUE(eventually([&] { return history::read_fight_record(*history, "f1")->upload_status == "ok"; }));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer secret-token");
    // The token belongs in the request header and must not turn up in any captured log line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;

    // A page's report is stored as given; an id outside the history is refused.
    EXPECT_EQ(report_upload_result(app, "f1", "weird status").value_or(""), "null");
    EXPECT_EQ(history::read_fight_record(*history, "f1")->upload_status, "weird status");
    // A page's text cannot forge log lines: it is logged escaped, stored as given.
    EXPECT_EQ(report_upload_result(app, "f1", "x\n[UPLOAD] forged").value_or(""), "null");
    EXPECT_EQ(log.matching(R"([UPLOAD] frontend reported: fight=f1 status="x\n[UPLOAD] forged")").size(), 1u);
    EXPECT_EQ(history::read_fight_record(*history, "f1")->upload_status, "x\n[UPLOAD] forged");
    // The id would lead out of the history folder. It is refused before anything about it is
    // logged, as the last check shows.
    auto refused = report_upload_result(app, "../x", "ok");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid fight ID");
    EXPECT_TRUE(log.matching("fight=../x").empty());
}

}  // namespace
}  // namespace app
