/*
 * Builds the support archive and keeps the recording and debug log switches in step. An export
 * claims a flag, stops the recording, fills a staging folder with private copies, packs them,
 * checks the archive by reading it back and removes the folder. The path of a finished archive is
 * then kept under a mutex for the status and the reveal command. Switching the recording on also
 * opens the debug log, and a stored marker tells the later stop whether to close it. The zip
 * functions are called through a table that has to be loaded first.
 */
#include "app/diagnostic_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <functional>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "common/file_io.h"
#include "common/library_loader.h"
#include "logging/logger.h"
#include "logging/packet_recorder.h"
#include "platform/launcher.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiagnosticReportLog = "movrix_dps_lib";
constexpr std::string_view kArchiveError = "Could not create support archive: ";
constexpr const char* kReportFileName = "report.json";

// Guards g_last_report, which an export writes while status and reveal calls may read it. The path
// lives in memory only, so a new run starts without one.
std::mutex g_last_report_mutex;
std::optional<fs::path> g_last_report;

// Whether the debug log is open because a recording opened it: stopping the
// recording closes it again, one the player switched on stays open.
bool debug_log_by_recording(const logging::SettingsAccess& settings) {
    // A missing getter, or any stored value other than exactly "true", counts as not opened by a
    // recording.
    return settings.get && settings.get(kDebugLogByRecordingKey) == "true";
}

void store_debug_log_by_recording(const logging::SettingsAccess& settings, bool by_recording) {
    if (settings.set) settings.set(kDebugLogByRecordingKey, by_recording ? "true" : "false");
}

using common::error_text;
using platform::spawn_detached;
using common::write_all;

// Holds the export flag for one export and gives it back on every path,
// exceptions included.
class ExportClaim {
public:
    ExportClaim() : claimed_(logging::begin_report_export()) {}
    ~ExportClaim() {
        // A refused claim must not give the flag back: it still belongs to the export that is
        // running.
        if (claimed_) logging::end_report_export();
    }
    ExportClaim(const ExportClaim&) = delete;
    ExportClaim& operator=(const ExportClaim&) = delete;
    bool claimed() const { return claimed_; }

private:
    bool claimed_;
};

// Closes the descriptor at the end of its scope. Code that closes it by hand to see the error must
// set fd to -1 afterwards, or the destructor would close the same number again, which another
// thread may have been given by then.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A new file private to the user; an existing name or a link is refused.
Result<int> create_private_file(const fs::path& path) {
    // The umask can only take bits away from the 0600 given here, so the fchmod below restores the
    // exact mode, and ignoring its failure never leaves the file open to others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(error_text(errno));
    (void)::fchmod(fd, 0600);
    return fd;
}

Status copy_private(const fs::path& from, const fs::path& to) {
    FileDescriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) return fail(error_text(errno));
    auto created = create_private_file(to);
    if (!created) return fail(created.error());
    FileDescriptor target{*created};
    std::vector<char> buffer(64 * 1024);
    while (true) {
        ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any data was read; the same read is simply tried again.
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        if (n == 0) break;
        if (auto written = write_all(target.fd, buffer.data(), static_cast<std::size_t>(n)); !written) {
            return written;
        }
    }
    // Closed by hand because some file systems report a failed write only here, and the destructor
    // would drop that error. Linux frees the number even when close fails, so fd becomes -1 on
    // both paths.
    if (::close(target.fd) != 0) {
        target.fd = -1;
        return fail(error_text(errno));
    }
    target.fd = -1;
    return {};
}

Status write_private(const fs::path& path, std::string_view text) {
    auto created = create_private_file(path);
    if (!created) return fail(created.error());
    FileDescriptor file{*created};
    if (auto written = write_all(file.fd, text.data(), text.size()); !written) return written;
    int rc = ::close(file.fd);
    file.fd = -1;
    if (rc != 0) return fail(error_text(errno));
    return {};
}

// Links are followed, so a link to a regular file counts; a missing file or a failed lookup
// answers false.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The newest plain "packets_*.txt" file of the folder by modification time;
// unreadable times rank lowest, a later listed entry wins a tie.
std::optional<fs::path> newest_recording_in(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be listed means no recording, not a failed report.
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // is_regular_file looks through a link at its target, so links need the second test to be
        // left out.
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
        std::string name = entry.path().filename().string();
        if (name.size() <= 7 || !name.starts_with("packets_") || !name.ends_with(".txt")) continue;
        std::error_code time_ec;
        fs::file_time_type time = entry.last_write_time(time_ec);
        std::optional<fs::file_time_type> rank;
        if (!time_ec) rank = time;
        // An entry wins when nothing is held yet, when its time is at least the held one, or when
        // neither time could be read. With times 10, unreadable and 10, the first is taken, the
        // second cannot beat a known time, and the third replaces the first on the tie.
        if (!best || (rank && (!best_time || *rank >= *best_time)) || (!rank && !best_time)) {
            best = entry.path();
            best_time = rank;
        }
    }
    return best;
}

struct WallTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

WallTime wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// `files` holds the gathered names without "report.json" itself. The recording is recognised by
// the name "packets.txt", so the name given to the copy in gather_and_pack must stay the same as
// the one tested here.
std::string report_json(const std::vector<std::string>& files, uint64_t packets, bool recording_stopped) {
    WallTime now = wall_now();
    bool packets_present = false;
    for (const auto& name : files) packets_present = packets_present || name == "packets.txt";
    // The map keeps the keys in byte order, which is the order the file uses.
    nlohmann::json report = {
        {"buildUnixTime", std::to_string(kBuildUnixSeconds)},
        {"exportedAt", logging::rfc3339_utc(now.seconds, now.nanoseconds)},
        {"files", files},
        {"packetRecordingPresent", packets_present},
        {"packetsThisSession", packets},
        {"recordingStopped", recording_stopped},
        {"version", std::string(kAppVersion)},
    };
    return report.dump(2);
}

// libzip, loaded when the first report is packed rather than linked: a
// program that never packs one (meterctl) never loads it.
constexpr const char* kZipLibraryName = "libzip.so.4";

// decltype takes only the types from the header, so no link-time reference to libzip arises while
// the compiler still checks each call's arguments. The pointers are null until load_zip_library
// has bound them.
struct ZipLibrary {
    decltype(&::zip_close) zip_close = nullptr;
    decltype(&::zip_discard) zip_discard = nullptr;
    decltype(&::zip_error_fini) zip_error_fini = nullptr;
    decltype(&::zip_error_init_with_code) zip_error_init_with_code = nullptr;
    decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
    decltype(&::zip_file_add) zip_file_add = nullptr;
    decltype(&::zip_get_error) zip_get_error = nullptr;
    decltype(&::zip_get_name) zip_get_name = nullptr;
    decltype(&::zip_get_num_entries) zip_get_num_entries = nullptr;
    decltype(&::zip_open) zip_open = nullptr;
    decltype(&::zip_set_file_compression) zip_set_file_compression = nullptr;
    decltype(&::zip_source_file) zip_source_file = nullptr;
    decltype(&::zip_source_free) zip_source_free = nullptr;
};

ZipLibrary g_zip;

// The table is filled once, and call_once makes the finished pointers visible to every thread that
// passes through here. A load error is kept as well: later calls answer the same text without
// trying again.
Status load_zip_library() {
    static std::once_flag once;
    static std::optional<std::string> error;
    std::call_once(once, [] {
        common::LibraryLoader zip(kZipLibraryName);
        zip.bind(g_zip.zip_close, "zip_close");
        zip.bind(g_zip.zip_discard, "zip_discard");
        zip.bind(g_zip.zip_error_fini, "zip_error_fini");
        zip.bind(g_zip.zip_error_init_with_code, "zip_error_init_with_code");
        zip.bind(g_zip.zip_error_strerror, "zip_error_strerror");
        zip.bind(g_zip.zip_file_add, "zip_file_add");
        zip.bind(g_zip.zip_get_error, "zip_get_error");
        zip.bind(g_zip.zip_get_name, "zip_get_name");
        zip.bind(g_zip.zip_get_num_entries, "zip_get_num_entries");
        zip.bind(g_zip.zip_open, "zip_open");
        zip.bind(g_zip.zip_set_file_compression, "zip_set_file_compression");
        zip.bind(g_zip.zip_source_file, "zip_source_file");
        zip.bind(g_zip.zip_source_free, "zip_source_free");
        if (auto loaded = zip.finish(); !loaded) error = loaded.error();
    });
    if (error) return fail(std::string(kArchiveError) + *error);
    return {};
}

// libzip keeps ownership of the text it returns, so it is copied into a string before the caller
// releases the error or the archive it belongs to.
std::string zip_error_text(zip_error_t* error) { return g_zip.zip_error_strerror(error); }

// The text of an error code that zip_open answered.
std::string zip_open_error_text(int code) {
    // A failed zip_open leaves no archive to ask for its error, only a number, so a temporary
    // error object is built to translate it.
    zip_error_t error;
    g_zip.zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    g_zip.zip_error_fini(&error);
    return text;
}

// Packs the named staging files into a new archive (never over an existing
// file). `owned` turns on once the archive path is ours to remove.
Status write_archive(const fs::path& staging, const std::vector<std::string>& names, const fs::path& archive,
                     bool& owned) {
    if (auto loaded = load_zip_library(); !loaded) return loaded;
    int code = 0;
    zip_t* zip = g_zip.zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip) return fail(std::string(kArchiveError) + zip_open_error_text(code));
    // When the name is already taken, zip_open fails above and `owned` stays false, so the
    // caller's cleanup leaves that file alone.
    owned = true;
    for (const auto& name : names) {
        fs::path path = staging / name;
        // libzip reads the data only in zip_close, so the staging files must stay in place until
        // then. The 0 and -1 select the whole file, from its first byte to its end.
        zip_source_t* source = g_zip.zip_source_file(zip, path.c_str(), 0, -1);
        zip_int64_t index = -1;
        if (source) {
            index = g_zip.zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // A successful add hands the source over to the archive; after a failed one it is
            // still ours to free.
            if (index < 0) g_zip.zip_source_free(source);
        }
        // An index of -1 stands for a failed source as well as a failed add, and the short circuit
        // keeps it from being cast to a huge unsigned index.
        if (index < 0 || g_zip.zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0) {
            std::string text = zip_error_text(g_zip.zip_get_error(zip));
            g_zip.zip_discard(zip);
            return fail(std::string(kArchiveError) + text);
        }
    }
    // The packing itself happens here, so unreadable input or a full disk shows up at this call. A
    // failed close leaves the handle alive, hence the discard after its error text is copied.
    if (g_zip.zip_close(zip) != 0) {
        std::string text = zip_error_text(g_zip.zip_get_error(zip));
        g_zip.zip_discard(zip);
        return fail(std::string(kArchiveError) + text);
    }
    (void)::chmod(archive.c_str(), 0600);
    return {};
}

// Success is answered only for an archive that reads back with exactly the
// gathered entries.
Status check_archive(const fs::path& archive, const std::vector<std::string>& names) {
    if (auto loaded = load_zip_library(); !loaded) return loaded;
    int code = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks at opening; the entries' contents
    // are not unpacked here.
    zip_t* zip = g_zip.zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!zip) return fail(std::string(kArchiveError) + zip_open_error_text(code));
    std::vector<std::string> listed;
    zip_int64_t count = g_zip.zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Raw names come back as the stored bytes, without conversion. A null name turns into an
        // empty string, which matches no gathered name and so fails the comparison.
        const char* name = g_zip.zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        listed.emplace_back(name ? name : "");
    }
    g_zip.zip_discard(zip);
    // Comparing the vectors covers count, spelling and order, so `names` must be in the order in
    // which write_archive added them.
    if (listed != names) return fail(std::string(kArchiveError) + "the archive does not hold the gathered files");
    return {};
}

// Everything between creating the staging folder and removing it.
Status gather_and_pack(const fs::path& staging, const fs::path& archive, bool& archive_written,
                       const fs::path& data_folder, const fs::path& debug_log_folder) {
    std::vector<std::string> files;
    {
        // Held over the flush and both copies, then released before the recording is copied and
        // the archive packed.
        logging::DebugFileLock lock;
        if (auto flushed = lock.flush(); !flushed) return flushed;
        fs::path folder = debug_log_folder;
        // The folder of the log that is open now takes precedence over the one the settings name.
        if (auto open = lock.open_file()) folder = open->parent_path();
        for (const char* name : {"debug.log", "debug.log.1"}) {
            fs::path source = folder / name;
            // Either log may be absent; it is then left out of the archive and of the report's
            // file list.
            if (!is_plain_file(source)) continue;
            if (auto copied = copy_private(source, staging / name); !copied) {
                return fail(std::string(name) + ": " + copied.error());
            }
            files.emplace_back(name);
        }
    }

    auto summary = logging::recording_summary();
    std::optional<fs::path> recording;
    // The recorder's own file comes first, and the folder is searched only when there is none. A
    // file left by an earlier run can thus be packed with no summary at hand: the report then says
    // a recording is present and counts 0 packets for this session.
    if (summary && !summary->path.empty() && is_plain_file(summary->path)) {
        recording = summary->path;
    } else {
        recording = newest_recording_in(data_folder);
    }
    if (recording) {
        if (auto copied = copy_private(*recording, staging / "packets.txt"); !copied) {
            return fail("Packet recording: " + copied.error());
        }
        files.emplace_back("packets.txt");
    }

    std::string report =
        report_json(files, summary ? summary->packets : 0, !logging::packet_recording_active());
    if (auto written = write_private(staging / kReportFileName, report); !written) return written;

    // The report is written before this list is made, so it names only the gathered files, while
    // the archive also holds the report as its last entry.
    std::vector<std::string> entries = files;
    entries.emplace_back(kReportFileName);
    if (auto packed = write_archive(staging, entries, archive, archive_written); !packed) return packed;
    return check_archive(archive, entries);
}

// Removes regular files directly inside the folder and does not descend or follow links. Anything
// else stays and keeps the folder from being removed. Errors are dropped, since cleanup does not
// decide the export's outcome.
void remove_staging(const fs::path& staging) {
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) {
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
        }
    }
    std::error_code remove_ec;
    fs::remove(staging, remove_ec);
}

// Every byte but the unreserved ones and "/" percent-encoded, so the text is
// also safe inside a quoted D-Bus argument.
std::string file_uri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Read as unsigned char because a byte from 0x80 up could be negative as a plain char, and the
    // shift would then index outside the digit table.
    for (unsigned char c : path.native()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            // The high four bits give the first digit and the low four the second: an apostrophe,
            // 0x27, becomes "%27" and cannot end the quoted argument.
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

}  // namespace

std::optional<fs::path> last_report() {
    std::lock_guard lock(g_last_report_mutex);
    return g_last_report;
}

// Each source is read on its own, so the fields may come from slightly different moments. Without
// a recorder summary the recording fields keep their defaults.
DiagnosticStatus packet_recording_status() {
    DiagnosticStatus status;
    if (auto summary = logging::recording_summary()) {
        status.enabled = summary->active;
        status.path = summary->path;
        status.bytes = summary->bytes;
        status.packets = summary->packets;
    }
    status.debug_enabled = logging::debug_logging_active();
    status.exporting = logging::report_export_running();
    status.last_report = last_report();
    return status;
}

Result<std::string> serialize_diagnostic_status(const DiagnosticStatus& status) {
    auto path_value = [](const std::optional<fs::path>& path) {
        return path ? nlohmann::ordered_json(path->native()) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json object;
    object["enabled"] = status.enabled;
    object["path"] = path_value(status.path);
    object["bytes"] = status.bytes;
    object["packets"] = status.packets;
    object["debugEnabled"] = status.debug_enabled;
    object["exporting"] = status.exporting;
    object["lastReport"] = path_value(status.last_report);
    // The JSON library checks UTF-8 when it writes the text, not when a string is stored, so the
    // guard stands around dump.
    try {
        return object.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
        return fail(e.what());
    }
}

Result<fs::path> export_support_archive(const fs::path& data_folder, const fs::path& debug_log_folder) {
    const fs::path reports = data_folder / kReportsFolderName;
    if (auto created = logging::create_private_folder(reports); !created) return fail(created.error());

    WallTime now = wall_now();
    const std::string base = "movrix-support-" + logging::file_time_stamp(now.seconds, now.nanoseconds);
    const fs::path staging = reports / (base + ".staging");
    const fs::path archive = reports / (base + ".zip");
    // Plain mkdir fails on an existing name, so two exports with the same time stamp cannot share
    // a staging folder.
    if (::mkdir(staging.c_str(), 0700) != 0) return fail(error_text(errno));

    // Passed by reference so that its value survives an exception and the handler below knows
    // whether to delete the archive.
    bool archive_written = false;
    Status outcome = fail("");
    try {
        outcome = gather_and_pack(staging, archive, archive_written, data_folder, debug_log_folder);
    } catch (...) {
        remove_staging(staging);
        if (archive_written) {
            std::error_code ec;
            fs::remove(archive, ec);
        }
        // Passed on after the cleanup, so that the caller's ExportClaim is released as the stack
        // unwinds.
        throw;
    }
    remove_staging(staging);
    if (!outcome) {
        // Only an archive this export started is removed: the name is opened
        // exclusively, so anything there before was not ours.
        if (archive_written) {
            std::error_code ec;
            fs::remove(archive, ec);
        }
        return fail(outcome.error());
    }
    {
        // Reached only after the archive passed its check; a failed export leaves the previous
        // report as the last one.
        std::lock_guard lock(g_last_report_mutex);
        g_last_report = archive;
    }
    return archive;
}

Result<std::string> run_support_export(const logging::SettingsAccess& settings, const fs::path& data_folder) {
    // Lives until the function returns, so the flag covers the whole export, and
    // set_diagnostic_recording refuses to switch the recording meanwhile.
    ExportClaim claim;
    if (!claim.claimed()) return fail("Report export is already in progress");
    // Stored before the stop is tried, so the setting stays "false" even when stopping or packing
    // fails.
    if (settings.set) settings.set(logging::kSaveRawPacketsKey, "false");
    if (auto stopped = logging::set_packet_recording(false, data_folder); !stopped) return fail(stopped.error());
    const fs::path debug_folder = logging::effective_log_dir(settings, data_folder);
    auto archive = export_support_archive(data_folder, debug_folder);
    if (!archive) return fail(archive.error());
    return logging::path_text_lossy(*archive);
}

Result<std::string> get_diagnostic_status() { return serialize_diagnostic_status(packet_recording_status()); }

Result<std::string> set_diagnostic_recording(const logging::SettingsAccess& settings, const fs::path& data_folder,
                                             bool enabled) {
    if (logging::report_export_running()) return fail("Report export is in progress");
    if (enabled) {
        // Read before the log is opened, since afterwards it would no longer tell who opened it.
        // If the log was closed, the marker is set and the later stop closes it; if it was already
        // open, the marker is left as it was.
        const bool was_open = logging::debug_logging_active();
        if (auto debug = logging::apply_debug_logging_settings(settings, data_folder, true); !debug) {
            return fail(debug.error());
        }
        if (!was_open) store_debug_log_by_recording(settings, true);
    }
    if (auto switched = logging::set_packet_logging(settings, data_folder, enabled); !switched) {
        return fail(switched.error());
    }
    if (!enabled && debug_log_by_recording(settings)) {
        store_debug_log_by_recording(settings, false);
        if (logging::debug_logging_active()) {
            if (auto closed = logging::apply_debug_logging_settings(settings, data_folder, false); !closed) {
                // Only a warning: the recording the caller asked to stop has already stopped.
                LOG_WARN(kDiagnosticReportLog, "Debug log file not closed with the recording: {}", closed.error());
            }
        }
    }
    return get_diagnostic_status();
}

void forget_recording_debug_log(const logging::SettingsAccess& settings) {
    if (debug_log_by_recording(settings)) store_debug_log_by_recording(settings, false);
}

bool close_debug_log_of_ended_recording(const logging::SettingsAccess& settings) {
    // settings.get is called without a check because debug_log_by_recording answers true only when
    // it is present. A packet setting still at "true" keeps the marker for the recording that is
    // to go on.
    if (!debug_log_by_recording(settings) || settings.get(logging::kSaveRawPacketsKey) == "true") return false;
    if (settings.set) settings.set(logging::kDebugLoggingEnabledKey, "false");
    store_debug_log_by_recording(settings, false);
    return true;
}

Status reveal_diagnostic_report() {
    auto archive = last_report();
    // Looked up again because the file may have been deleted since its export.
    if (!archive || !is_plain_file(*archive)) return fail("No saved support report");
    return reveal_in_file_manager(*archive);
}

// One argument per element, so no shell quoting applies. The brackets and apostrophes are GVariant
// text for an array with one string, and the path is made absolute because a file URI cannot hold
// a relative one.
std::vector<std::string> show_items_command(const fs::path& file) {
    return {"gdbus",          "call",
            "--session",      "--timeout",
            "5",              "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",  "/org/freedesktop/FileManager1",
            "--method",       "org.freedesktop.FileManager1.ShowItems",
            "['" + file_uri(fs::absolute(file)) + "']",
            ""};
}

Status reveal_in_file_manager(const fs::path& file) {
    // The folder as one argument, never through a shell.
    std::vector<std::string> open_folder = {"xdg-open", fs::absolute(file).parent_path().string()};
    // The callback may run after this function has returned, so it holds its own copy of the
    // folder command. It covers a call that started but failed; the last return covers one that
    // could not be started.
    auto shown = spawn_detached(show_items_command(file), [open_folder](bool ok) {
        if (!ok) (void)spawn_detached(open_folder);
    });
    if (shown) return shown;
    return spawn_detached(open_folder);
}

}  // namespace app
