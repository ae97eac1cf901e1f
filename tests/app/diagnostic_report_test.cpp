#include "app/diagnostic_report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "app/app_state.h"
#include "app/file_support.h"
#include "app/invoke_helper.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "logging/packet_recorder.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

// Entry names in archive order, and each entry's content.
struct ArchiveContent {
    std::vector<std::string> names;
    std::map<std::string, std::string> files;
};

ArchiveContent read_archive(const fs::path& path) {
    ArchiveContent content;
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!zip) {
        ADD_FAILURE() << "cannot open " << path << ": " << code;
        return content;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, data.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        content.names.emplace_back(stat.name);
        content.files[stat.name] = data;
    }
    zip_discard(zip);
    return content;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SupportExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        data_ = folder_.path() / "data";
        fs::create_directories(data_);
        store_ = config::Settings::load_settings(data_);
        settings_ = logging::SettingsAccess{
            .get = [this](std::string_view key) { return store_->get_setting(key); },
            .set = [this](std::string_view key, const std::string& value) {
                (void)store_->set_setting(std::string(key), value);
            },
        };
    }

    void TearDown() override {
        (void)logging::set_packet_recording(false, data_);
        (void)logging::start_debug_log_file(false, data_, data_);
    }

    fs::path archive_from(const Result<std::string>& answer) {
        EXPECT_TRUE(answer) << answer.error();
        return answer ? fs::path(*answer) : fs::path();
    }

    TempFolder folder_;
    fs::path data_;
    std::shared_ptr<config::Settings> store_;
    logging::SettingsAccess settings_;
};

// Runs first: later tests leave a recording summary behind in this process.
TEST_F(SupportExport, WithNothingRecordedTheArchiveHoldsOnlyTheReport) {
    ASSERT_FALSE(logging::recording_summary()) << "a recording was made before this test";
    ASSERT_TRUE(store_->set_setting(logging::kSaveRawPacketsKey, "true"));

    fs::path archive = archive_from(run_support_export(settings_, data_));
    EXPECT_EQ(archive.parent_path(), data_ / "reports");
    EXPECT_TRUE(std::regex_match(archive.filename().string(),
                                 std::regex(R"(movrix-support-\d{8}_\d{6}_\d{9}\.zip)")))
        << archive;
    EXPECT_EQ(folder_names(data_ / "reports"), std::vector<std::string>{archive.filename().string()});
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ArchiveContent content = read_archive(archive);
    EXPECT_EQ(content.names, std::vector<std::string>{"report.json"});
    const std::string& report = content.files["report.json"];
    auto parsed = nlohmann::ordered_json::parse(report);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"buildUnixTime", "exportedAt", "files", "packetRecordingPresent",
                                              "packetsThisSession", "recordingStopped", "version"}));
    EXPECT_EQ(parsed["buildUnixTime"], "1793358572");
    EXPECT_EQ(parsed["version"], "1.1.55");
    EXPECT_EQ(parsed["files"], nlohmann::ordered_json::array());
    EXPECT_EQ(parsed["packetRecordingPresent"], false);
    EXPECT_EQ(parsed["packetsThisSession"], 0);
    EXPECT_EQ(parsed["recordingStopped"], true);
    EXPECT_TRUE(std::regex_match(parsed["exportedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << parsed["exportedAt"];
    // Two-blank indentation, "[]" for the empty list, no line feed at the end.
    EXPECT_NE(report.find("{\n  \"buildUnixTime\": \"1793358572\",\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n  \"files\": [],\n"), std::string::npos) << report;
    EXPECT_EQ(report.back(), '}');

    EXPECT_EQ(store_->get_setting(logging::kSaveRawPacketsKey), "false");
    EXPECT_EQ(last_report(), archive);
    DiagnosticStatus status = packet_recording_status();
    EXPECT_FALSE(status.exporting);
    EXPECT_EQ(status.last_report, archive);
    EXPECT_FALSE(logging::report_export_running());
}

TEST_F(SupportExport, GathersTheDebugLogsAndStopsTheRunningRecording) {
    fs::path logs = folder_.path() / "logs";
    fs::create_directories(logs);
    write_file(logs / "debug.log", "current lines\n");
    write_file(logs / "debug.log.1", "older lines\n");
    write_file(data_ / "debug.log", "not the configured folder\n");
    ASSERT_TRUE(store_->set_setting("vavUzuve.debugLogDir", logs.string()));

    ASSERT_TRUE(logging::set_packet_recording(true, data_));
    const uint8_t payload[] = {0x01, 0xAB};
    logging::record_packet_line(1234, payload);
    logging::record_packet_line(1234, payload);
    fs::path recording = logging::recording_summary()->path;

    fs::path archive = archive_from(run_support_export(settings_, data_));
    EXPECT_FALSE(logging::packet_recording_active());

    ArchiveContent content = read_archive(archive);
    EXPECT_EQ(content.names, (std::vector<std::string>{"debug.log", "debug.log.1", "packets.txt", "report.json"}));
    EXPECT_EQ(content.files["debug.log"], "current lines\n");
    EXPECT_EQ(content.files["debug.log.1"], "older lines\n");
    EXPECT_EQ(content.files["packets.txt"], read_file(recording));
    EXPECT_NE(content.files["packets.txt"].find("|Client:1234|01AB\n"), std::string::npos);
    auto report = nlohmann::json::parse(content.files["report.json"]);
    EXPECT_EQ(report["files"], (nlohmann::json{"debug.log", "debug.log.1", "packets.txt"}));
    EXPECT_EQ(report["packetRecordingPresent"], true);
    EXPECT_EQ(report["packetsThisSession"], 2);
    EXPECT_EQ(report["recordingStopped"], true);
}

TEST_F(SupportExport, TakesTheOpenDebugFileAndTheNewestRecordingFileWhenTheLastOneIsGone) {
    // The last recording's file was deleted: the newest plain recording file
    // of the data folder stands in for it.
    fs::path elsewhere = folder_.path() / "elsewhere";
    ASSERT_TRUE(logging::set_packet_recording(true, elsewhere));
    ASSERT_TRUE(logging::set_packet_recording(false, elsewhere));
    fs::remove_all(elsewhere);

    auto now = fs::file_time_type::clock::now();
    write_file(data_ / "packets_old.txt", "old");
    write_file(data_ / "packets_new.txt", "new");
    write_file(data_ / "packets_newest.log", "wrong suffix");
    write_file(data_ / "other_newest.txt", "wrong prefix");
    fs::create_directories(data_ / "packets_folder.txt");
    write_file(folder_.path() / "linked.txt", "through a link");
    fs::create_symlink(folder_.path() / "linked.txt", data_ / "packets_link.txt");
    fs::last_write_time(data_ / "packets_old.txt", now - std::chrono::hours(2));
    fs::last_write_time(data_ / "packets_new.txt", now - std::chrono::hours(1));

    // Debug logging on in a folder of its own: the open file's folder counts,
    // not the folder the settings name.
    fs::path logs = folder_.path() / "open-logs";
    ASSERT_TRUE(logging::start_debug_log_file(true, logs, data_));
    write_file(data_ / "debug.log", "stale\n");

    fs::path archive = archive_from(run_support_export(settings_, data_));
    ArchiveContent content = read_archive(archive);
    EXPECT_EQ(content.names, (std::vector<std::string>{"debug.log", "packets.txt", "report.json"}));
    EXPECT_EQ(content.files["packets.txt"], "new");
    EXPECT_NE(content.files["debug.log"].find("[BUILD]"), std::string::npos) << content.files["debug.log"];
}

TEST_F(SupportExport, ASecondExportWhileOneRunsIsRefusedAtOnce) {
    Result<std::string> first = fail("not run");
    std::thread exporter;
    {
        // The first export claims the flag, then waits for the debug-file lock.
        logging::DebugFileLock hold;
        exporter = std::thread([&] { first = run_support_export(settings_, data_); });
        while (!logging::report_export_running()) std::this_thread::yield();

        EXPECT_EQ(run_support_export(settings_, data_), fail("Report export is already in progress"));
        EXPECT_EQ(set_diagnostic_recording(settings_, data_, true), fail("Report export is in progress"));
        EXPECT_EQ(logging::set_packet_logging(settings_, data_, true), fail("Report export is in progress"));
        EXPECT_FALSE(logging::packet_recording_active());
        EXPECT_TRUE(packet_recording_status().exporting);
    }
    exporter.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(folder_names(data_ / "reports"), std::vector<std::string>{fs::path(*first).filename().string()});
    EXPECT_FALSE(logging::report_export_running());
}

// A write that fails part way (the file size limit stands in for a full
// disk) answers the error and leaves neither archive nor staging folder.
TEST_F(SupportExport, AFailedWriteLeavesNoArchiveAndNoStagingFolder) {
    struct Case {
        rlim_t file_size_limit;
        std::string error;
    };
    // Each 12 KiB log fits under 16 KiB but the archive of both does not.
    const Case cases[] = {
        {4 * 1024, "debug.log: File too large"},
        {16 * 1024, "Could not create support archive: "},
    };
    fs::path logs = folder_.path() / "logs";
    fs::create_directories(logs);
    write_file(logs / "debug.log", random_bytes(12 * 1024));
    write_file(logs / "debug.log.1", random_bytes(12 * 1024));
    ASSERT_TRUE(store_->set_setting("vavUzuve.debugLogDir", logs.string()));
    auto before = last_report();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = c.file_size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        Result<std::string> answer = run_support_export(settings_, data_);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        EXPECT_EQ(folder_names(data_ / "reports"), std::vector<std::string>{});
        EXPECT_EQ(last_report(), before);
        EXPECT_FALSE(logging::report_export_running());
    }
}

TEST(DiagnosticStatusJson, MembersInOrderAndPathsAsTextOrNull) {
    DiagnosticStatus status;
    EXPECT_EQ(serialize_diagnostic_status(status),
              std::string(R"({"enabled":false,"path":null,"bytes":0,"packets":0,"debugEnabled":false,)"
                          R"("exporting":false,"lastReport":null})"));
    status = {true, fs::path("/d/packets_1.txt"), 18446744073709551615ull, 3, true, true, fs::path("/d/r.zip")};
    EXPECT_EQ(serialize_diagnostic_status(status),
              std::string(R"({"enabled":true,"path":"/d/packets_1.txt","bytes":18446744073709551615,"packets":3,)"
                          R"("debugEnabled":true,"exporting":true,"lastReport":"/d/r.zip"})"));
    status.last_report = fs::path("/d/\xff.zip");
    EXPECT_FALSE(serialize_diagnostic_status(status));
}

// The commands reach the same bodies through the settings store managed by
// type; the data folder is the settings file's folder.
TEST(DiagnosticCommands, ExportStatusAndReveal) {
    TempFolder folder;
    fs::path data = folder.path() / "data";
    HeadlessApp core(data);
    EXPECT_EQ(testing::invoke(core, "export_diagnostic_report").answer,
              fail("invalid args `state` for command `export_diagnostic_report`: state not managed"));
    core.manage<config::Settings>(config::Settings::load_settings(data));

    auto exported = testing::invoke(core, "export_diagnostic_report").answer;
    ASSERT_TRUE(exported && *exported) << exported->error();
    fs::path archive = nlohmann::json::parse(**exported).get<std::string>();
    EXPECT_EQ(archive.parent_path(), data / "reports");
    EXPECT_TRUE(fs::is_regular_file(archive));

    auto status = testing::invoke(core, "get_diagnostic_status").answer;
    ASSERT_TRUE(status && *status);
    auto parsed = nlohmann::json::parse(**status);
    EXPECT_EQ(parsed["lastReport"], archive.string());
    EXPECT_EQ(parsed["exporting"], false);

    // Stand-ins record the arguments they were given: the session-bus call
    // first, the folder opener only when that call fails.
    fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    auto stand_in = [&](const std::string& name, const fs::path& seen, int exit_code) {
        write_file(bin / name, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + seen.string() + ".tmp' && mv '" +
                                   seen.string() + ".tmp' '" + seen.string() + "'\nexit " +
                                   std::to_string(exit_code) + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    auto wait_for = [](const fs::path& file) {
        for (int i = 0; i < 5000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    const fs::path bus_seen = folder.path() / "bus-seen";
    const fs::path opener_seen = folder.path() / "opener-seen";
    stand_in("xdg-open", opener_seen, 0);
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

    stand_in("gdbus", bus_seen, 1);
    EXPECT_EQ(testing::invoke(core, "reveal_diagnostic_report").answer, std::string("null"));
    wait_for(opener_seen);
    EXPECT_EQ(read_file(opener_seen), "1|" + archive.parent_path().string() + "|");
    std::string expected_bus = std::to_string(show_items_command(archive).size() - 1) + "|";
    for (size_t i = 1; i < show_items_command(archive).size(); ++i) expected_bus += show_items_command(archive)[i] + "|";
    EXPECT_EQ(read_file(bus_seen), expected_bus);
    EXPECT_NE(expected_bus.find("['file://" + archive.string() + "']"), std::string::npos);

    // The file manager answered: no folder opener.
    fs::remove(opener_seen);
    fs::remove(bus_seen);
    stand_in("gdbus", bus_seen, 0);
    EXPECT_EQ(testing::invoke(core, "reveal_diagnostic_report").answer, std::string("null"));
    wait_for(bus_seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(opener_seen));
    setenv("PATH", saved_path.c_str(), 1);

    fs::remove(archive);
    EXPECT_EQ(testing::invoke(core, "reveal_diagnostic_report").answer, fail("No saved support report"));
}

// The debug log follows the recording that opened it; one the player
// switched on by hand outlives the recording.
TEST(DiagnosticCommands, RecordingSwitchOffClosesOnlyTheDebugFileItOpened) {
    TempFolder folder;
    fs::path data = folder.path() / "data";
    HeadlessApp core(data);
    auto settings = config::Settings::load_settings(data);
    core.manage<config::Settings>(settings);
    auto state = std::make_shared<AppState>();
    state->settings = settings;
    state->data_folder = data;
    core.manage<AppState>(state);
    auto status = [&](const char* command, const char* args) {
        auto answer = testing::invoke(core, command, args).answer;
        EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
        return answer && *answer ? nlohmann::json::parse(**answer) : nlohmann::json();
    };

    auto on_status = status("set_diagnostic_recording", R"({"enabled":true})");
    EXPECT_EQ(on_status["enabled"], true);
    EXPECT_EQ(on_status["debugEnabled"], true);
    EXPECT_EQ(settings->get_setting("vavUzuve.saveRawPackets"), "true");
    EXPECT_EQ(settings->get_setting("vavUzuve.debugLoggingEnabled"), "true");

    auto off_status = status("set_diagnostic_recording", R"({"enabled":false})");
    EXPECT_EQ(off_status["enabled"], false);
    EXPECT_EQ(off_status["debugEnabled"], false);
    EXPECT_FALSE(logging::debug_logging_active());
    EXPECT_TRUE(off_status["path"].get<std::string>().starts_with((data / "packets_").string()));
    EXPECT_EQ(settings->get_setting("vavUzuve.saveRawPackets"), "false");
    EXPECT_EQ(settings->get_setting("vavUzuve.debugLoggingEnabled"), "false");

    // Switched on by hand, before the recording or while it runs: it stays.
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "debug log switched on before" : "debug log switched on during");
        if (before) (void)status("set_debug_logging", R"({"enabled":true})");
        (void)status("set_diagnostic_recording", R"({"enabled":true})");
        if (!before) (void)status("set_debug_logging", R"({"enabled":true})");
        off_status = status("set_diagnostic_recording", R"({"enabled":false})");
        EXPECT_EQ(off_status["enabled"], false);
        EXPECT_EQ(off_status["debugEnabled"], true);
        EXPECT_EQ(settings->get_setting("vavUzuve.debugLoggingEnabled"), "true");
        (void)status("set_debug_logging", R"({"enabled":false})");
    }

    (void)logging::start_debug_log_file(false, data, data);
}

}  // namespace
}  // namespace app
