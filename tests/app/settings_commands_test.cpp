/*
 * Drives the settings commands the way a page does: a command name, a JSON payload and a window
 * label go in, and a JSON text or an error comes out. Each test then compares that answer with the
 * value in memory, the file in a temporary folder and the events the app recorded. The commands
 * and the tests work on the same Settings object, so a test can prepare a value directly without
 * causing an event, and can see at once what a command left behind.
 */
#include "app/settings_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/folder_lock.h"
#include "common/json.h"
#include "config/settings.h"
#include "publish/profile_apply.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

// Builds the state the commands look up in the app, without starting the program: there is no tick
// loop or capture here.
class SettingsCommandsTest : public ::testing::Test {
protected:
    SettingsCommandsTest() { manage(folder.path() / config::kSettingsFileName); }

    // Called again by a test that needs another settings file. The same object goes into AppState
    // and into the app on its own, so both ways of reaching the settings see one set of values.
    void manage(const std::filesystem::path& settings_file) {
        state->settings = std::make_shared<config::Settings>(settings_file);
        state->store = store::new_data_storage();
        // Built on the store made in the line before, so the order of the two matters.
        state->calculator.value = analysis::new_dps_calculator(state->store, nullptr, nullptr, nullptr);
        app.manage<AppState>(state);
        app.manage<config::Settings>(state->settings);
        // Starts empty, so the first profile applied in a test counts as new and is sent.
        app.manage<publish::LastAppliedProfile>(std::make_shared<publish::LastAppliedProfile>());
    }

    // Keeps the answer as raw JSON text: a string answer still has its quotes. A command that gave
    // no answer becomes an error here, so the tests can treat it like any failed call.
    Result<std::string> call(const std::string& command, const Json& payload = Json::object(),
                             const std::string& window = "main") {
        auto invoked = testing::invoke(app, command, payload.dump(), window);
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }

    // Events of one name, as (label, payload).
    std::vector<std::pair<std::string, std::string>> events(std::string_view name) const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& event : app.events()) {
            if (event.name == name) found.emplace_back(event.label, event.payload_json);
        }
        return found;
    }

    std::optional<std::string> stored(const std::string& key) { return state->settings->get_setting(key); }

    // The app is constructed from this folder's path, so the folder has to be declared before it;
    // members are initialised in this order, and all of them before the constructor calls manage.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// One update has up to three effects: the value is stored, the pages hear it, and for some keys
// the performance profile is applied again. The event counts add up over the test.
TEST_F(SettingsCommandsTest, UpdateStoresAppliesTheProfileAndTellsThePages) {
    auto answer = call("update_settings", {{"key", "vavUzuve.performance.pvp"}, {"value", "false"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"("false")");
    EXPECT_EQ(stored("vavUzuve.performance.pvp"), "false");
    EXPECT_EQ(events("performance-profile").size(), 1u);
    EXPECT_EQ(events("setting-changed").back().second, R"({"key":"vavUzuve.performance.pvp","value":"false"})");

    // A key that is no performance switch: stored as it is, no profile apply.
    answer = call("update_settings", {{"key", "vavUzuve.performance.PVP"}, {"value", "maybe"}});
    ASSERT_TRUE(answer);
    // Only the letter case differs from the switch above, yet this is an ordinary key, so even
    // "maybe" is accepted.
    EXPECT_EQ(stored("vavUzuve.performance.PVP"), "maybe");
    answer = call("update_settings", {{"key", "tools.dock.scale"}, {"value", ""}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"("")");
    EXPECT_EQ(events("performance-profile").size(), 1u);
    // One event for each of the three updates, with or without a profile apply.
    EXPECT_EQ(events("setting-changed").size(), 3u);

    // Minimal mode re-applies the profile.
    ASSERT_TRUE(call("update_settings", {{"key", "vavUzuve.minimalMode"}, {"value", "true"}}));
    EXPECT_EQ(events("performance-profile").size(), 2u);
}

// A switch takes only exact texts. A refused value is not an error: the answer and the event carry
// what is stored, so a page that already shows the new value can return to the old one.
TEST_F(SettingsCommandsTest, RefusedSwitchValueAnswersWhatIsStored) {
    auto answer = call("update_settings", {{"key", "vavUzuve.performance.maps"}, {"value", "True"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"("")");
    // The refused value leaves no entry behind; the empty text in the answer stands for the
    // missing one.
    EXPECT_FALSE(stored("vavUzuve.performance.maps"));
    EXPECT_EQ(events("setting-changed").back().second, R"({"key":"vavUzuve.performance.maps","value":""})");

    (void)state->settings->set_setting("vavUzuve.performance.maps", "true");
    // With "true" stored, the refused "1" is answered with "true" and not with an empty text.
    answer = call("update_settings", {{"key", "vavUzuve.performance.maps"}, {"value", "1"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"("true")");
    EXPECT_EQ(stored("vavUzuve.performance.maps"), "true");
    EXPECT_TRUE(events("performance-profile").empty());
}

TEST_F(SettingsCommandsTest, FailedSaveIsAnsweredAsAnError) {
    // A regular file where a folder is needed makes each save fail, even for root, whom missing
    // permissions would not stop.
    std::ofstream(folder.path() / "blocker") << "x";
    manage(folder.path() / "blocker" / config::kSettingsFileName);
    auto answer = call("update_settings", {{"key", "a"}, {"value", "b"}});
    ASSERT_FALSE(answer);
    // The error concerns the file alone.
    EXPECT_EQ(stored("a"), "b");  // kept in memory for the next save
    EXPECT_FALSE(call("clear_settings"));
    EXPECT_FALSE(call("set_region", {{"region", "EU"}}));
}

// With another process holding the settings lock the change is kept: the
// answer says it is not saved yet, the pages hear the value with "unsaved",
// and hear it again without once the store's worker has written it.
TEST_F(SettingsCommandsTest, AKeptChangeIsAnnouncedAsUnsavedThenAsWritten) {
    // Set up before the first change, so that the later write by the worker is announced.
    announce_settings_written(app);
    // This test's own lock plays the part of the other process. It has to be held before the first
    // update.
    auto held = common::FolderLock::try_acquire(folder.path());
    ASSERT_TRUE(held);
    // Names the current thread as the event loop, which must not block on the lock. The call then
    // returns an error at once while the lock is still held.
    state->settings->set_event_loop_thread(std::this_thread::get_id());  // answered without a wait
    auto answer = call("update_settings", {{"key", "notify.overlay"}, {"value", "true"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(config::kSettingsNotSavedYet)) << answer.error();
    EXPECT_EQ(stored("notify.overlay"), "true");
    answer = call("set_language", {{"language", "de"}});
    ASSERT_FALSE(answer);
    // Comparing the whole list also proves the order and that nothing else was announced.
    EXPECT_EQ(events("setting-changed"),
              (std::vector<std::pair<std::string, std::string>>{
                  {"", R"({"key":"notify.overlay","value":"true","unsaved":true})"},
                  {"", R"({"key":"vavUzuve.language","value":"de","unsaved":true})"}}));

    held.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two events are there already and two more are due, one for each key. The deadline only keeps
    // a failure from hanging the test.
    while (events("setting-changed").size() < 4 && std::chrono::steady_clock::now() < deadline) {
        state->settings->wait_for_change(state->settings->revision(), std::chrono::milliseconds(50));
    }
    auto heard = events("setting-changed");
    ASSERT_EQ(heard.size(), 4u);
    // The two written values may be announced in either order, so only the part after the first
    // two events is sorted. "notify" then comes before "vavUzuve".
    std::sort(heard.begin() + 2, heard.end());
    EXPECT_EQ(heard[2].second, R"({"key":"notify.overlay","value":"true"})");
    EXPECT_EQ(heard[3].second, R"({"key":"vavUzuve.language","value":"de"})");
    EXPECT_TRUE(state->settings->unsaved_keys().empty());
}

// Pages cannot grow the file past what the next start loads: the change
// that would is refused, nothing of it is kept or announced, and the file
// written before it still loads whole.
TEST_F(SettingsCommandsTest, AChangeTooLargeToLoadIsRefused) {
    const std::string mebibyte(1u << 20, 'v');
    int accepted = 0;
    Result<std::string> answer;
    // The assignment inside the condition keeps the refusal in answer and ends the loop with it.
    // The 20 is only a stop in case nothing is refused.
    for (int i = 0; i < 20 && (answer = call("update_settings", {{"key", "big" + std::to_string(i)}, {"value", mebibyte}}));
         ++i) {
        ++accepted;
    }
    ASSERT_FALSE(answer);
    // Fifteen values take 15,728,640 bytes before keys and quotes. The sixteenth, big15, would
    // bring the file above 16,777,216 bytes and is refused.
    EXPECT_EQ(accepted, 15);
    EXPECT_TRUE(answer.error().starts_with("Setting not changed: the file would take ")) << answer.error();
    EXPECT_FALSE(stored("big15"));
    EXPECT_EQ(events("setting-changed").size(), 15u);
    // A smaller change still fits.
    EXPECT_TRUE(call("update_settings", {{"key", "small"}, {"value", "x"}}));
    // A second Settings object reads the file from disk, so the checks below do not rest on the
    // values in memory.
    const auto reloaded = config::Settings::load_settings(folder.path());
    EXPECT_EQ(reloaded->get_setting("big14"), mebibyte);
    EXPECT_EQ(reloaded->get_setting("small"), "x");
}

TEST_F(SettingsCommandsTest, GetAndClearSettings) {
    (void)state->settings->set_setting("assist.pvpMode", "stored");
    (void)state->settings->set_setting("x", "1");
    // The running state wins over the stored text: get_settings reports "true" although "stored"
    // is in the settings, and it does not overwrite that entry.
    state->pvp_mode = true;
    auto answer = call("get_settings");
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer), (Json{{"assist.pvpMode", "true"}, {"x", "1"}}));
    EXPECT_EQ(stored("assist.pvpMode"), "stored");

    state->pvp_mode = false;
    ASSERT_TRUE(call("clear_settings"));
    // The switch is still reported after clearing because it comes from the running state. The
    // file checked next is an empty object, so the reported value was not written there.
    EXPECT_EQ(Json::parse(*call("get_settings")), (Json{{"assist.pvpMode", "false"}}));
    std::ifstream file(folder.path() / config::kSettingsFileName);
    EXPECT_EQ(Json::parse(file), Json::object());
    EXPECT_TRUE(events("setting-changed").empty());
    // The first apply since start: the default profile is sent once.
    EXPECT_EQ(events("performance-profile").size(), 1u);
    // Clearing again leaves the profile as it was last applied, so it is not sent a second time.
    ASSERT_TRUE(call("clear_settings"));
    EXPECT_EQ(events("performance-profile").size(), 1u);
}

// The calculator gets the cleaned form, " eu " becoming "EU", while the settings keep the text
// with its blanks.
TEST_F(SettingsCommandsTest, RegionIsNormalisedButStoredAsGiven) {
    ASSERT_TRUE(call("set_region", {{"region", " eu "}}));
    EXPECT_EQ(state->calculator.value->region, "EU");
    EXPECT_EQ(stored("vavUzuve.region"), " eu ");

    ASSERT_TRUE(call("set_region", {{"region", "mars"}}));
    // An unknown region removes the earlier "EU" and does not leave it in force.
    EXPECT_FALSE(state->calculator.value->region);
    EXPECT_EQ(stored("vavUzuve.region"), "mars");
}

TEST_F(SettingsCommandsTest, LanguageIsStoredAsGivenWithoutADataFolder) {
    ASSERT_TRUE(call("set_language", {{"language", "zh-hans"}}));
    EXPECT_EQ(stored("vavUzuve.language"), "zh-hans");
    // The pages hear the new language, as for any other setting.
    ASSERT_TRUE(call("set_language", {{"language", "ko"}}));
    ASSERT_EQ(events("setting-changed").size(), 2u);
    EXPECT_EQ(events("setting-changed").back().second, R"({"key":"vavUzuve.language","value":"ko"})");
}

// The window label decides who may mirror a control. The refusal must also leave no event behind.
TEST_F(SettingsCommandsTest, OnlyTheSettingsWindowMirrorsControls) {
    auto refused = call("mirror_setting_input", {{"payload", 1}}, "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only the settings window can mirror controls");
    EXPECT_TRUE(events("settings-input").empty());

    // A number, null and an object all pass through unchanged, and the event is addressed to the
    // main window alone.
    for (const Json& payload : {Json(42), Json(nullptr), Json{{"id", "scale"}, {"value", 1.5}}}) {
        ASSERT_TRUE(call("mirror_setting_input", {{"payload", payload}}, "tool_settings"));
        ASSERT_FALSE(events("settings-input").empty());
        EXPECT_EQ(events("settings-input").back(), (std::pair<std::string, std::string>{"main", payload.dump()}));
    }
}

// The upload token and the partner key are typed in once; afterwards no
// answer, event or mirrored control carries them, only the mask.
TEST_F(SettingsCommandsTest, SecretsLeaveOnlyAsTheMask) {
    const std::string mask(kSecretMask);
    const std::string masked_event = R"({"key":"vavUzuve.uploadToken","value":")" + mask + R"("})";
    struct Case {
        const char* key;
        const char* value;
        std::string answer;  // also the event's value
        std::optional<std::string> stored;
    };
    // The rows run in order on the same settings. The second one needs the token stored by the
    // first, and the fourth clears the key stored by the third.
    const Case cases[] = {
        {"vavUzuve.uploadToken", "tok-123", mask, "tok-123"},
        // The mask read back does not replace the secret, and tells nobody.
        {"vavUzuve.uploadToken", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", mask, "tok-123"},
        {"vavUzuve.partnerKey", "key-9", mask, "key-9"},
        {"vavUzuve.partnerKey", "", "", ""},
        {"vavUzuve.serviceBaseUrl", "https://svc.example", "https://svc.example", "https://svc.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const auto before = events("setting-changed").size();
        auto answer = call("update_settings", {{"key", c.key}, {"value", c.value}});
        ASSERT_TRUE(answer);
        // Compared as parsed JSON, so it does not matter whether the mask's characters are written
        // directly or as escapes.
        EXPECT_EQ(Json::parse(*answer), Json(c.answer));
        EXPECT_EQ(stored(c.key), c.stored);
        const auto heard = events("setting-changed");
        // Sending the mask back changes nothing, so the event count must stay where it was; each
        // other row adds exactly one event.
        if (std::string(c.value) == mask) {
            EXPECT_EQ(heard.size(), before);
        } else {
            ASSERT_EQ(heard.size(), before + 1);
            EXPECT_EQ(Json::parse(heard.back().second), (Json{{"key", c.key}, {"value", c.answer}}));
        }
    }
    auto all = Json::parse(*call("get_settings"));
    EXPECT_EQ(all["vavUzuve.uploadToken"], mask);
    // A cleared secret is shown as empty and not as the mask, so a page can tell that none is set.
    EXPECT_EQ(all["vavUzuve.partnerKey"], "");
    EXPECT_EQ(all["vavUzuve.serviceBaseUrl"], "https://svc.example");

    // Mirroring sends what is being typed without storing it, so the secret has to be masked on
    // this path as well.
    ASSERT_TRUE(call("mirror_setting_input", {{"payload", {{"key", "vavUzuve.uploadToken"}, {"value", "tok-123"}}}},
                     "tool_settings"));
    EXPECT_EQ(Json::parse(events("settings-input").back().second), Json::parse(masked_event));
    // Searches the events of every name, not only the two kinds checked above.
    for (const auto& event : app.events()) EXPECT_EQ(event.payload_json.find("tok-123"), std::string::npos) << event.name;
}

}  // namespace
}  // namespace app
