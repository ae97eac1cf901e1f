// The tool-window commands on the headless core (as meterctl runs them):
// the status object, toggling the dock on a fresh installation, the
// calling-window checks and the profile gate.
#include "app/tool_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/forwarding_app.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/performance_commands.h"
#include "common/folder_lock.h"
#include "common/json.h"
#include "config/settings.h"
#include "overlay/fake_window_host.h"
#include "overlay/overlay_locks.h"
#include "overlay/tool_windows.h"
#include "publish/profile_apply.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

// Gives the tests an app without a display and an empty settings file of their own. The record of
// open and ready tools is shared by the whole process, so it is cleared both before and after a
// test.
class ToolCommandsTest : public ::testing::Test {
protected:
    ToolCommandsTest() {
        overlay::reset_overlay_locks_for_tests();
        overlay::reset_tool_windows_for_tests();
        // The settings must be in the state before the app manages it and a command runs, since
        // the commands read and write their flags there.
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        app.manage<AppState>(state);
    }
    ~ToolCommandsTest() override { overlay::reset_tool_windows_for_tests(); }

    // Sends a command by name with its payload as JSON text, as if from the given window. The
    // label matters because some commands accept only certain windows as callers.
    Result<std::string> call(const std::string& command, const Json& payload = Json::object(),
                             const std::string& window = "main") {
        auto invoked = testing::invoke(app, command, payload.dump(), window);
        // Being dispatched and succeeding are separate: a command that answers with an error still
        // counts as dispatched. A misspelt command name therefore fails here and does not pass for
        // an expected error.
        EXPECT_TRUE(invoked.dispatched) << command;
        return invoked.answer.value_or(fail("no answer"));
    }

    // The folder is declared first because the app is built from its path, and members are
    // destroyed in reverse order, so the folder outlives the app and the state.
    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(ToolCommandsTest, StatusOnAFreshInstallationAndAfterToggles) {
    // Compares the whole text, so the order of the members is fixed as well as their values. With
    // no setting stored, only the dock and the meter count as open.
    EXPECT_EQ(call("tool_panel_status").value_or("?"),
              R"({"settings":false,"history":false,"pets":false,"checklist":false,"bosses":false,"party":false,)"
              R"("details":false,"dock":true,"miniChecklist":false,"activities":false,"replay":false,"merchant":false,)"
              R"("cubes":false,"pvp":false,"minimap":false,"meter":true})");
    // The dock counts as open while its flag is absent: the toggle closes it.
    EXPECT_EQ(call("toggle_tool_panel", {{"kind", "dock"}}).value_or("?"), "null");
    // Closing is stored as an explicit "false"; removing the flag would open the dock again.
    EXPECT_EQ(state->settings->get_setting("tools.dock.enabled"), "false");
    ASSERT_TRUE(state->settings->set_setting("petMap.overlay.enabled", "true"));
    ASSERT_TRUE(state->settings->set_setting("tools.meterHidden", "true"));
    // Only "true" switches a tool on, so "yes" leaves the cubes closed. The two settings above
    // show that the minimap has a key outside "tools." and that the meter's flag is inverted:
    // hidden "true" means meter false.
    ASSERT_TRUE(state->settings->set_setting("tools.cubes.enabled", "yes"));
    auto status = Json::parse(call("tool_panel_status").value_or("{}"));
    EXPECT_FALSE(status["dock"].get<bool>());
    EXPECT_FALSE(status["cubes"].get<bool>());
    EXPECT_TRUE(status["minimap"].get<bool>());
    EXPECT_FALSE(status["meter"].get<bool>());
}

TEST_F(ToolCommandsTest, OpeningWithoutADisplayKeepsTheRequestAndItsPayload) {
    // No window can be made headless: the error is the shell's, the request stays.
    EXPECT_FALSE(call("open_tool_panel", {{"kind", "bosses"}, {"payload", {{"id", 7}}}}));
    // The call just failed, yet the tool is on record as open, and its payload waits for the
    // window to ask for it.
    EXPECT_TRUE(overlay::is_open_tool("bosses"));
    // The call comes from "tool_bosses", the label belonging to the kind; from another window it
    // would be refused. The answer hands over the stored payload.
    EXPECT_EQ(call("tool_window_ready", {{"kind", "bosses"}}, "tool_bosses").value_or("?"), R"({"id":7})");
    // The payload is given out once, so a second ready call gets null. The tool still counts as
    // ready.
    EXPECT_EQ(call("tool_window_ready", {{"kind", "bosses"}}, "tool_bosses").value_or("?"), "null");
    EXPECT_TRUE(overlay::is_ready_tool("bosses"));
    EXPECT_EQ(call("close_tool_panel", {{"kind", "bosses"}}).value_or("?"), "null");
    EXPECT_FALSE(overlay::is_open_tool("bosses"));
    EXPECT_FALSE(overlay::is_ready_tool("bosses"));

    EXPECT_FALSE(call("open_tool_panel", {{"kind", "pvp"}}));
    // The flag is written even though opening failed, so the wish is kept in the settings as well
    // as in memory.
    EXPECT_EQ(state->settings->get_setting("tools.pvp.enabled"), "true");
}

TEST_F(ToolCommandsTest, ErrorsNameTheFault) {
    struct Case {
        const char* command;
        Json payload;
        const char* window;
        const char* error;
    };
    // Kinds are matched exactly: "Bosses" fails on its case, and "tool_dock" is a window label,
    // not a kind. "pvps" is sent from "tool_pvps", so caller and kind agree and only the unknown
    // kind can be the fault. For dragging, the bare label "tool" is not enough to count as a tool
    // window.
    const Case cases[] = {
        {"open_tool_panel", {{"kind", "Bosses"}}, "main", "Unknown tool window"},
        {"close_tool_panel", {{"kind", "tool_dock"}}, "main", "Unknown tool window"},
        {"toggle_tool_panel", {{"kind", ""}}, "main", "Unknown tool window"},
        {"tool_window_ready", {{"kind", "pvp"}}, "tool_bosses", "Wrong tool window"},
        {"tool_window_ready", {{"kind", "pvps"}}, "tool_pvps", "Unknown tool window"},
        {"drag_tool_window", Json::object(), "main", "Wrong tool window"},
        {"drag_tool_window", Json::object(), "tool", "Wrong tool window"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.payload, c.window);
        ASSERT_FALSE(answer) << c.command;
        EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.payload.dump();
    }
    // None of the refused calls may leave a setting behind, the open and toggle ones included.
    EXPECT_TRUE(state->settings->all_settings().empty());
}

TEST_F(ToolCommandsTest, TheProfileGateRefusesBeforeAnythingChanges) {
    ASSERT_TRUE(state->settings->set_setting("vavUzuve.minimalMode", "true"));
    auto refused = call("open_tool_panel", {{"kind", "cubes"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Disabled in performance settings");
    // Unlike a failure to make the window, a refusal by the gate leaves neither the open record
    // nor the flag, so the tool does not appear later when the setting changes.
    EXPECT_FALSE(overlay::is_open_tool("cubes"));
    EXPECT_FALSE(state->settings->get_setting("tools.cubes.enabled"));
}

// A headless core whose windows are a fake host's.
class ToolHostedApp final : public testing::ForwardingApp {
public:
    explicit ToolHostedApp(const std::filesystem::path& folder) : ForwardingApp(folder) {}
    // Listing and destroying go to the fake host, so the profile code works on windows that exist
    // only there and the test can read afterwards what was destroyed.
    std::vector<std::string> window_labels() override { return host.window_labels(); }
    bool destroy_window(std::string_view label) override { return host.destroy_window(label); }

    overlay::testing::FakeWindowHost host;
};

TEST(ToolWindowsAndProfile, SwitchingTimersOffClosesAndForgetsTheBosses) {
    overlay::reset_tool_windows_for_tests();
    TempFolder folder;
    ToolHostedApp app{folder.path()};
    auto settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
    auto state = std::make_shared<AppState>();
    // The state and the app share one settings object, so a value set below is seen whichever way
    // the code under test gets at it.
    state->settings = settings;
    app.manage<AppState>(state);
    app.manage<config::Settings>(settings);
    // apply_performance_profile is handed only the app, so the things it works with are registered
    // there before the first call.
    app.manage(std::make_shared<publish::LastAppliedProfile>());
    app.host.open("tool_bosses");
    // A second window that has nothing to do with timers, to show that only the matching tool is
    // closed.
    app.host.open("tool_history");
    overlay::insert_open_tool("bosses");
    overlay::insert_ready_tool("bosses");
    overlay::put_tool_payload("bosses", R"({"id":7})");

    // A first run with untouched settings must close nothing; otherwise the check after the change
    // would prove little.
    apply_performance_profile(app);
    EXPECT_TRUE(app.host.windows.contains("tool_bosses"));
    ASSERT_TRUE(settings->set_setting("vavUzuve.performance.custom", "true"));
    ASSERT_TRUE(settings->set_setting("vavUzuve.performance.timers", "false"));
    apply_performance_profile(app);
    EXPECT_EQ(app.host.destroyed, std::vector<std::string>{"tool_bosses"});
    EXPECT_FALSE(overlay::is_open_tool("bosses"));
    EXPECT_FALSE(overlay::is_ready_tool("bosses"));
    // The stored payload has to go as well, or a bosses window opened later would be given the old
    // id 7.
    EXPECT_FALSE(overlay::take_tool_payload("bosses"));
    EXPECT_TRUE(app.host.windows.contains("tool_history"));
    // This test has no fixture to clear the shared record, so it does so at its start and end.
    overlay::reset_tool_windows_for_tests();
}

// Dock clicks while another process holds the settings lock act at once, one
// after another: their flags are kept for the settings' worker, which writes
// them once the lock is free.
TEST_F(ToolCommandsTest, DockClicksNeverWaitForAnotherProcessesSettingsLock) {
    // The test takes the lock itself and so plays the other process; as long as it is held, the
    // settings file cannot be written.
    auto held = common::FolderLock::try_acquire(folder.path());
    ASSERT_TRUE(held && held->held());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("toggle_tool_panel", {{"kind", "dock"}}).value_or("?"), "null");
    EXPECT_EQ(call("toggle_meter_from_dock").value_or("?"), "null");
    (void)call("toggle_tool_panel", {{"kind", "pvp"}});  // no window without a display; the flag stands
    EXPECT_EQ(call("close_tool_panel", {{"kind", "pvp"}}).value_or("?"), "null");
    (void)call("open_tool_panel", {{"kind", "dock"}});
    // Covers all five calls together. A command that waited for the lock could not finish, since
    // it is released only further down.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The kept value follows every click: the absent dock flag counts as open, the toggle makes it
    // "false" and the later open makes it "true".
    EXPECT_EQ(state->settings->get_setting("tools.dock.enabled"), "true");
    EXPECT_EQ(state->settings->get_setting("tools.pvp.enabled"), "false");
    EXPECT_EQ(state->settings->get_setting("tools.meterHidden"), "true");
    // A key is listed once however often it changed: the dock was switched twice but has one
    // entry.
    EXPECT_EQ(state->settings->unsaved_keys(),
              (std::vector<std::string>{"tools.dock.enabled", "tools.meterHidden", "tools.pvp.enabled"}));

    held.reset();
    // Bounds the loop, so a worker that never writes makes the checks below fail and does not hang
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->settings->unsaved_keys().empty() && std::chrono::steady_clock::now() < deadline) {
        // Returns on a change or after 50 ms, whichever comes first, and the loop then looks at
        // the unsaved keys again, so a missed wake-up costs only a moment.
        state->settings->wait_for_change(state->settings->revision(), std::chrono::milliseconds(50));
    }
    // Loads a second object from disk, since the first one would answer from memory whether or not
    // anything was written.
    auto written = config::Settings::load_settings(folder.path());
    EXPECT_EQ(written->get_setting("tools.dock.enabled"), "true");
    EXPECT_EQ(written->get_setting("tools.pvp.enabled"), "false");
    EXPECT_EQ(written->get_setting("tools.meterHidden"), "true");
}

}  // namespace
}  // namespace app
