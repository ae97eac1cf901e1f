/*
 * Runs the logging commands by name on a headless app and checks each result twice: in the JSON
 * answer and in what was stored or switched on. The fixture hands the app the same AppState and
 * Settings objects it keeps, so a test can read back a setting that a command has just written.
 * The export flag, the recorder, the debug log file and the trace categories are reached through
 * free functions of logging, not through the fixture. Their state therefore outlasts a test unless
 * it is switched off again.
 */
#include "app/logging_commands.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "common/json.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "logging/packet_recorder.h"
#include "store/data_storage.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using testing::TempFolder;

class LoggingCommandsTest : public ::testing::Test {
protected:
    LoggingCommandsTest() {
        state->settings = std::make_shared<config::Settings>(data / config::kSettingsFileName);
        state->data_folder = data;
        app.manage<AppState>(state);
        app.manage<config::Settings>(state->settings);
    }
    // This body runs before the members are destroyed, so both files are closed while the paths
    // they were opened under are still held. Without it a recording left on by one test would
    // still be on in the next.
    ~LoggingCommandsTest() override {
        (void)logging::set_packet_recording(false, data);
        (void)logging::start_debug_log_file(false, data, data);
    }

    Result<std::string> call(const std::string& command, const Json& payload = Json::object()) {
        auto invoked = testing::invoke(app, command, payload.dump());
        EXPECT_TRUE(invoked.dispatched);
        // The answer is an optional around a Result. A command that gave none becomes an ordinary
        // error here, so callers can test it without unwrapping an empty optional.
        return invoked.answer.value_or(fail("no answer"));
    }
    std::optional<std::string> stored(const std::string& key) { return state->settings->get_setting(key); }

    // Declaration order matters: data is built from folder, and app from data.
    TempFolder folder;
    fs::path data = folder.path() / "data";
    HeadlessApp app{data};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(LoggingCommandsTest, ExportFlagNeverOutlivesAnExport) {
    // While an export holds the flag the recording switches are refused.
    ASSERT_TRUE(logging::begin_report_export());
    EXPECT_EQ(call("set_packet_logging", {{"enabled", true}}), fail("Report export is in progress"));
    EXPECT_EQ(call("set_diagnostic_recording", {{"enabled", false}}), fail("Report export is in progress"));
    EXPECT_EQ(call("export_diagnostic_report"), fail("Report export is already in progress"));
    EXPECT_EQ(Json::parse(*call("get_diagnostic_status"))["exporting"], true);
    // The refused switch stored nothing at all: the key is absent, not "false".
    EXPECT_FALSE(stored("vavUzuve.saveRawPackets"));
    logging::end_report_export();

    // A failed export (its folder cannot be made) releases the flag.
    fs::create_directories(data);
    // A regular file takes the name the export needs for its folder. The temporary stream closes
    // at the end of this statement, so the file is in place before the command runs.
    std::ofstream(data / "reports") << "not a folder";
    auto failed = call("export_diagnostic_report");
    ASSERT_FALSE(failed);
    EXPECT_EQ(Json::parse(*call("get_diagnostic_status"))["exporting"], false);
    // The very call that was refused above now goes through, which shows the flag is really free
    // and not only reported so.
    ASSERT_TRUE(call("set_packet_logging", {{"enabled", true}}));
    EXPECT_EQ(stored("vavUzuve.saveRawPackets"), "true");
    ASSERT_TRUE(call("set_packet_logging", {{"enabled", false}}));
    EXPECT_EQ(stored("vavUzuve.saveRawPackets"), "false");
}

TEST_F(LoggingCommandsTest, DebugLoggingAndItsFolder) {
    auto answer = call("set_debug_logging", {{"enabled", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(stored("vavUzuve.debugLoggingEnabled"), "false");

    // Closed file: the folder is only stored, nothing is created.
    const fs::path elsewhere = folder.path() / "elsewhere";
    answer = call("set_debug_log_dir", {{"dir", elsewhere.string()}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer), elsewhere.string());
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(stored("vavUzuve.debugLogDir"), elsewhere.string());

    ASSERT_TRUE(call("set_debug_log_dir", {{"dir", ""}}));
    answer = call("set_debug_logging", {{"enabled", true}});
    ASSERT_TRUE(answer) << answer.error();
    // Switching on answers with the folder in use as a JSON string, hence the parse before
    // comparing. It is the data folder now, no longer elsewhere.
    EXPECT_EQ(Json::parse(*answer), data.string());
    EXPECT_EQ(stored("vavUzuve.debugLogDir"), data.string());
    EXPECT_EQ(Json::parse(*call("get_default_log_dir")), data.string());
}

TEST_F(LoggingCommandsTest, TraceCategoriesAreStoredKnownOrNot) {
    ASSERT_EQ(call("set_trace_category", {{"category", "packets"}, {"enabled", true}}), std::string("null"));
    EXPECT_EQ(stored("vavUzuve.trace.packets"), "true");
    // The switch also reaches the running logger, not just the settings.
    EXPECT_TRUE(logging::trace_category_on(logging::TraceCategory::Packets));
    // Switched off by hand, because the fixture's destructor does not reset trace categories.
    ASSERT_TRUE(call("set_trace_category", {{"category", "packets"}, {"enabled", false}}));
    // A name the logger has no category for is still accepted, and the key keeps its spelling,
    // capital included.
    ASSERT_TRUE(call("set_trace_category", {{"category", "Weird"}, {"enabled", true}}));
    EXPECT_EQ(stored("vavUzuve.trace.Weird"), "true");
}

TEST_F(LoggingCommandsTest, DebugStatusBeforeAnyConnection) {
    app.manage<capture::CombatPortDetector>(std::make_shared<capture::CombatPortDetector>());
    app.manage<capture::PingTracker>(std::make_shared<capture::PingTracker>());
    auto store = store::new_data_storage();
    // An arbitrary number that must come back as damageGeneration, proving that the command reads
    // this store.
    store->data.damage_generation = 5;
    app.manage<store::StoreLock>(store);
    auto answer = call("debug_status");
    ASSERT_TRUE(answer);
    // Root must be reported as admin. For another user the expected value is whatever is_admin
    // answers, pasted in as JSON text.
    const std::string admin = geteuid() == 0 ? "true" : *call("is_admin");
    // The game's window is whatever the machine shows: tests running beside
    // this one on the same display may have a game stand-in up.
    const Json window = Json::parse(*answer).at("aion2Window");
    EXPECT_TRUE(window.is_null() || window.is_string()) << *answer;
    // The whole text is compared, so an added, missing or reordered key fails. Only the window and
    // the admin value vary by machine; device, ping and port are null without a connection.
    EXPECT_EQ(*answer, R"({"aion2Window":)" + window.dump() + R"(,"damageGeneration":5,"device":null,"isAdmin":)" +
                           admin + R"(,"ping":null,"port":null})");
}

TEST_F(LoggingCommandsTest, ExeDirIsTheProgramsFolder) {
    auto answer = call("get_exe_dir");
    ASSERT_TRUE(answer);
    // The command runs inside this test process, so the expected folder is that of the test
    // binary, read from the kernel's link.
    EXPECT_EQ(Json::parse(*answer), fs::read_symlink("/proc/self/exe").parent_path().string());
}

}  // namespace
}  // namespace app
