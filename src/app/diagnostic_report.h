#pragma once
// The support report: a zip archive of the debug log files, the newest packet
// recording and a small "report.json", built on request in the data folder's
// "reports" folder; and the diagnostic status the pages show next to it.
//
// Archives hold raw game traffic and logs: they and the staging files are
// readable by the user only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace logging {
struct SettingsAccess;
}

namespace app {

inline constexpr const char* kReportsFolderName = "reports";
// "true" while the debug log is on because a diagnostic recording switched it
// on: kept with the settings, so that the recording's stop closes it in a
// later run too.
inline constexpr const char* kDebugLogByRecordingKey = "vavUzuve.debugLogByRecording";

struct DiagnosticStatus {
    bool enabled = false;  // packet recording runs
    std::optional<std::filesystem::path> path;  // running or last recording
    uint64_t bytes = 0;
    uint64_t packets = 0;
    bool debug_enabled = false;
    bool exporting = false;
    std::optional<std::filesystem::path> last_report;
};

// The recorder's summary, the debug and export switches and the last report.
DiagnosticStatus packet_recording_status();

// One JSON object: "enabled", "path", "bytes", "packets", "debugEnabled",
// "exporting", "lastReport" in this order, absent paths as null. A path that
// is not valid UTF-8 fails with the writer's text.
Result<std::string> serialize_diagnostic_status(const DiagnosticStatus& status);

// The archive built last in this run, if any.
std::optional<std::filesystem::path> last_report();

// One export at a time: stores recording off in the settings, stops the
// recording, then builds the archive from the debug log folder the settings
// name. Answers the archive path as text or the error text.
Result<std::string> run_support_export(const logging::SettingsAccess& settings,
                                       const std::filesystem::path& data_folder);

// Gathers the files into "reports/movrix-support-<stamp>.staging", packs them
// into "reports/movrix-support-<stamp>.zip", checks the archive by reading it
// back and removes the staging folder. A failed export leaves no archive.
Result<std::filesystem::path> export_support_archive(const std::filesystem::path& data_folder,
                                                     const std::filesystem::path& debug_log_folder);

// Bodies of the pages' diagnostic commands.
Result<std::string> get_diagnostic_status();
// Switching on opens the debug log too; switching off closes it again when
// the recording was what opened it, in this run or an earlier one.
Result<std::string> set_diagnostic_recording(const logging::SettingsAccess& settings,
                                             const std::filesystem::path& data_folder, bool enabled);
// The player set the debug log's switch by hand: a recording's stop leaves it.
void forget_recording_debug_log(const logging::SettingsAccess& settings);
// At start, before the debug log is restored: one a recording opened stays
// off once that recording no longer runs (it was stopped by the support
// report or the plain packet switch, or could not start again). Answers
// whether the settings were changed so.
bool close_debug_log_of_ended_recording(const logging::SettingsAccess& settings);
// Shows the last archive in the file manager (not waited for); "No saved
// support report" when there is none or it was deleted.
Status reveal_diagnostic_report();

// The desktop's file manager shows the file (its ShowItems call on the
// session bus); when that fails, the folder is opened with xdg-open.
Status reveal_in_file_manager(const std::filesystem::path& file);
// The session-bus call that asks the file manager to show the file.
std::vector<std::string> show_items_command(const std::filesystem::path& file);

}  // namespace app
