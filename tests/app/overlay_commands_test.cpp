// The lock and main-window commands on the headless core (as meterctl runs
// them): answers without windows, what is written, and the page's sizes.
#include "app/overlay_commands.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "config/settings.h"
#include "overlay/overlay_locks.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

// Each test gets its own folder, settings file and app, but the lock and click-through flags live
// outside the app, so the constructor and destructor both reset them. Without that, a flag one
// test flips would still be set in the next.
class OverlayCommandsTest : public ::testing::Test {
protected:
    OverlayCommandsTest() {
        overlay::reset_overlay_locks_for_tests();
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        app.manage<AppState>(state);
    }
    ~OverlayCommandsTest() override { overlay::reset_overlay_locks_for_tests(); }

    // Runs one command as if the page in `window` had sent it. A command nobody handles fails the
    // test here and comes back as the error "no answer", so callers can go on checking the result
    // without touching an empty optional.
    Result<std::string> call(const std::string& command, const Json& payload = Json::object(),
                             const std::string& window = "main") {
        auto invoked = testing::invoke(app, command, payload.dump(), window);
        EXPECT_TRUE(invoked.dispatched) << command;
        return invoked.answer.value_or(fail("no answer"));
    }

    // Declared before `app`, which is built from its path and, being destroyed in reverse order,
    // goes before the folder does.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// The refused kind must leave the settings empty, and "yes" as a string is an error: a lock takes
// a JSON boolean and is stored as the text "true".
TEST_F(OverlayCommandsTest, ToolLocksWriteTheSettingOrRefuse) {
    auto refused = call("set_tool_lock", {{"kind", "pets"}, {"locked", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Window does not support locking");
    EXPECT_TRUE(state->settings->all_settings().empty());

    // `value_or("?")` turns an error into text that can't equal "null", so one comparison checks
    // both success and the answer.
    EXPECT_EQ(call("set_tool_lock", {{"kind", "merchant"}, {"locked", true}}).value_or("?"), "null");
    EXPECT_EQ(state->settings->get_setting("tools.merchant.locked"), "true");
    // No window: no event.
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(call("set_tool_lock", {{"kind", "merchant"}, {"locked", "yes"}}));
}

TEST_F(OverlayCommandsTest, TheMetersLockWithoutAWindowOnlyFlipsTheFlag) {
    EXPECT_EQ(call("set_click_through", {{"enabled", true}}).value_or("?"), "null");
    EXPECT_TRUE(overlay::global_click_through().load());
    EXPECT_EQ(call("set_click_through", {{"enabled", false}}).value_or("?"), "null");
    EXPECT_FALSE(overlay::global_click_through().load());
    EXPECT_TRUE(state->settings->all_settings().empty());
}

TEST_F(OverlayCommandsTest, FadingOnlyFromTheDiscoveryOverlays) {
    auto refused = call("set_discovery_faded", {{"faded", true}}, "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only discovery overlays support fading");
    EXPECT_FALSE(overlay::discovery_faded("merchant"));
}

TEST_F(OverlayCommandsTest, MainWindowCommandsAnswerNullWithoutAWindow) {
    // Sizes far outside the allowed range are still valid numbers and get the normal answer; only
    // a width that is no number, as below, is an error.
    for (const Json& size : {Json{{"width", 0}, {"height", 1e12}}, Json{{"width", 333.4}, {"height", -2}}}) {
        EXPECT_EQ(call("resize_window", size).value_or("?"), "null") << size.dump();
    }
    EXPECT_FALSE(call("resize_window", {{"width", "wide"}, {"height", 1}}));
    EXPECT_EQ(call("start_drag", Json::object(), "tool_party").value_or("?"), "null");
    EXPECT_EQ(call("start_resize").value_or("?"), "null");
}

// Rounding and clamping both matter: 0.4 rounds to 0 and is raised to 1, 333.5 goes up to 334,
// 32768 is cut to 32767. Infinities land on the nearer bound and NaN on 1, since converting such a
// double straight to int32_t is undefined.
TEST(WholeWindowExtent, RoundsIntoOneTo32767) {
    const std::pair<double, int32_t> cases[] = {
        {0, 1},          {-5, 1},       {0.4, 1},      {1.5, 2},     {333.5, 334},
        {1e12, 32767},   {32767.4, 32767}, {32768, 32767}, {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), 1}, {std::nan(""), 1},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(whole_window_extent(value), expected) << value;
}

}  // namespace
}  // namespace app
