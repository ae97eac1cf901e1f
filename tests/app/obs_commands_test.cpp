/*
 * Drives the OBS commands through the app's invoke path and checks their answers against the
 * shared state and the stored setting. The fixture gives the app the same AppState the tests hold,
 * so the effects of a command can be read directly. The tests that start a server use one fixed
 * port, so each server must be stopped before the next can start.
 */
#include "app/obs_commands.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "config/settings.h"
#include "publish/obs_server.h"

namespace app {
namespace {

using testing::TempFolder;

class ObsCommandsTest : public ::testing::Test {
protected:
    ObsCommandsTest() {
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        app.manage<AppState>(state);
    }
    // Frees the port even when a test stops early at a failed ASSERT.
    ~ObsCommandsTest() override { (void)publish::set_obs_source_enabled(state->obs, false); }

    // A command that is not dispatched or gives no answer fails the test here, so the error
    // returned below cannot pass for an expected refusal.
    Result<std::string> call(const char* command, const std::string& payload) {
        auto invoked = testing::invoke(app, command, payload);
        EXPECT_TRUE(invoked.dispatched && invoked.answer) << command;
        return invoked.answer ? *invoked.answer : fail("no answer");
    }

    publish::Display display() {
        std::shared_lock lock(state->obs.display_lock);
        return state->obs.display;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the state and app
    // built on its path.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(ObsCommandsTest, ConfigureAnswersTheAddressAndStoresTheSetting) {
    auto on = call("configure_obs_source", R"({"enabled":true})");
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, R"("http://127.0.0.1:18747/")");
    EXPECT_TRUE(state->obs.server);
    EXPECT_EQ(state->settings->get_setting("vavUzuve.obsEnabled"), "true");
    EXPECT_EQ(call("configure_obs_source", R"({"enabled":true})").value_or(""), R"("http://127.0.0.1:18747/")");

    // Switching off still answers the address, so the stopped server shows only in the state and
    // the setting.
    EXPECT_EQ(call("configure_obs_source", R"({"enabled":false})").value_or(""), R"("http://127.0.0.1:18747/")");
    EXPECT_FALSE(state->obs.server);
    EXPECT_EQ(state->settings->get_setting("vavUzuve.obsEnabled"), "false");
    EXPECT_FALSE(call("configure_obs_source", R"({"enabled":"yes"})"));
}

TEST_F(ObsCommandsTest, StartupFailureSwitchesTheSettingOff) {
    (void)state->settings->set_setting("vavUzuve.obsEnabled", "true");
    // Keeps the port busy until it is switched off below, which makes both start attempts fail.
    publish::ObsSourceState holder;  // another instance holding the port
    ASSERT_TRUE(publish::set_obs_source_enabled(holder, true));
    start_obs_source_at_startup(*state);
    EXPECT_FALSE(state->obs.server);
    EXPECT_EQ(state->settings->get_setting("vavUzuve.obsEnabled"), "false");
    // A failed start through the command leaves the setting as it was.
    (void)state->settings->set_setting("vavUzuve.obsEnabled", "true");
    auto refused = call("configure_obs_source", R"({"enabled":true})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("OBS port 18747: ")) << refused.error();
    EXPECT_EQ(state->settings->get_setting("vavUzuve.obsEnabled"), "true");
    ASSERT_TRUE(publish::set_obs_source_enabled(holder, false));

    // The refused command left the setting at "true", so with the port free again this start
    // succeeds.
    start_obs_source_at_startup(*state);
    EXPECT_TRUE(state->obs.server);
}

TEST_F(ObsCommandsTest, SetDisplayNormalisesOrRefuses) {
    // Out-of-range numbers are pulled to the nearest bound: limit 0 becomes 5 and 100 becomes 30,
    // while rowHeight 10 becomes 20 and 100 becomes 60. The extra key x is ignored, and an array
    // is read by position.
    const struct {
        const char* payload;
        publish::Display expected;
    } accepted[] = {
        {R"({"display":{"mode":"DPS","stat":"","limit":0,"pinOwn":true,"descending":false,"rowHeight":10,"x":1}})",
         {"rdps", "gs", 5, true, false, 20}},
        {R"({"display":["hps","cp",100,false,true,100]})", {"hps", "cp", 30, false, true, 60}},
    };
    for (const auto& c : accepted) {
        auto answer = call("set_obs_display", c.payload);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "null");
        EXPECT_EQ(display(), c.expected) << c.payload;
    }
    // Holds the last accepted display, so a refused payload that changed even one field would show
    // up.
    const publish::Display kept = display();
    // Unlike 0 or 100, a limit of -1 is refused, not clamped, and so is a rowHeight of 4294967296,
    // one more than 32 unsigned bits can hold. A missing field is refused in both the object and
    // the array form.
    for (const char* refused : {
             R"({"display":{"mode":"dps","stat":"gs","limit":-1,"pinOwn":true,"descending":false,"rowHeight":30}})",
             R"({"display":{"mode":"dps","stat":"gs","limit":8,"pinOwn":true,"descending":false}})",
             R"({"display":["dps","gs",8,true,false]})",
             R"({"display":["dps","gs",8,true,false,4294967296]})",
             R"({"display":"dps"})",
         }) {
        auto answer = call("set_obs_display", refused);
        EXPECT_FALSE(answer) << refused;
        EXPECT_EQ(display(), kept) << refused;
    }
    EXPECT_NE(call("set_obs_display", R"({"display":["dps","gs",8,true,false]})").error().find(
                  "struct Display with 6 elements"),
              std::string::npos);
}

}  // namespace
}  // namespace app
