#pragma once
// The logging facade every module uses. Call sites name their module as the
// target ("protocol::stream_processor"); the gate is checked before the
// message is formatted, so a filtered-out line costs a couple of loads.
//
// Two outputs: the console (filtered by SPDLOG_LEVEL, default "warn") and,
// while debug logging is on, the debug file "debug.log" (filtered by the
// trace gate: WARN/ERROR always, INFO/DEBUG while debug logging is on, TRACE
// only for the modules whose trace category is on).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/result.h"

namespace logging {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

enum class TraceCategory : uint8_t { Npc = 0, Boss = 1, Damage = 2, Packets = 3, Network = 4 };

// The release the debug file's "[BUILD]" header names.
struct BuildInfo {
    std::string version;
    int64_t built_unix_seconds = 0;
};

// Installs the console and debug-file outputs; console level filter from
// SPDLOG_LEVEL (default "warn"), colours unless NO_COLOR is set. Call once at
// start, before other threads log; a second call panics.
void init_logging(BuildInfo build = {});

// Switches read without locks before costly diagnostics are built.
bool debug_logging_active();
bool trace_category_on(TraceCategory category);

// True when a line of this level and target would reach any output.
bool enabled(Level level, std::string_view target);

// Writes one line to every output that accepts it.
void write(Level level, std::string_view target, std::string_view message);

// The debug file's filter: whether an event may reach the debug file.
// Collects the lines written while it lives, at `min_level` and above,
// whatever the console filter and the debug switch say. One at a time; for
// tests that check what a module logs.
class LogCapture {
public:
    explicit LogCapture(Level min_level = Level::Info);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every captured line as "LEVEL target - message", in order.
    std::vector<std::string> lines() const;
    // The captured lines that contain `needle`, in order.
    std::vector<std::string> matching(std::string_view needle) const;
};

bool trace_category_enabled(Level level, std::string_view target);

// The category whose TRACE events a target belongs to, if any.
std::optional<TraceCategory> trace_category_for_target(std::string_view target);

// Sets the category named exactly `name` ("npc", "boss", "damage",
// "packets", "network") and logs the change; other names change nothing.
void enable_trace_category(std::string_view name, bool on);

// The console's filter: comma-separated directives, each a level ("trace",
// "debug", "info", "warn", "error", "off") or "target=level"; a target
// directive covers that module and the modules below it ("capture" covers
// "capture::pcap_capturer"), the longest match wins.
class ConsoleFilter {
public:
    // Unset or unparsable: "warn". Empty: nothing passes.
    static ConsoleFilter parse(const char* variable);
    bool accepts(Level level, std::string_view target) const;
    // Lowest level any directive lets through (5 when none).
    uint8_t min_level() const { return min_level_; }

private:
    uint8_t global_ = 5;  // 5 = off
    uint8_t min_level_ = 5;
    std::vector<std::pair<std::string, uint8_t>> targets_;
};

// --- Debug file ---

// Cut rule for debug-file messages: longer than 240 bytes becomes its first
// 237 bytes (on a UTF-8 boundary) plus "...", unless it begins with a tag
// whose messages are kept whole.
std::string cut_message(std::string_view message);

// "{HH:MM:SS.mmm} {LEVEL} {last segment of target} - {message}\n" in local
// time, the message cut as above.
std::string format_debug_line(int64_t unix_ms, Level level, std::string_view target, std::string_view message);

// "{YYYY-MM-DD HH:MM:SS.mmm} INFO logger - [BUILD] v{version} built
// {YYYY-MM-DD HH:MM:SS} UTC (unix {seconds})\n", now in local time.
std::string build_header_line(int64_t now_unix_ms, std::string_view version, int64_t built_unix_seconds);

// Opens, keeps, moves or closes "debug.log". Enabling tries `folder`, then
// `default_folder`; answers the folder in use or "Could not start debug
// logging: ..." (then nothing changes). Disabling closes the file and
// answers `folder`.
Result<std::filesystem::path> start_debug_log_file(bool enable, const std::filesystem::path& folder,
                                                   const std::filesystem::path& default_folder);

// A line that finds the debug-file lock taken is dropped, so that no thread
// waits for the file. Tests that read the file as the record of what ran
// switch this on: writers then wait for the lock and nothing is dropped.
void set_debug_file_waits_for_lock(bool on);

// Writes out what the debug file still buffers (waits for the file lock).
// For orderly exit; the panic path flushes on its own.
void flush_debug_log_file();

// Holds the debug-file lock (waiting for it); lines logged meanwhile are
// dropped. For gathering the file into a support archive.
class DebugFileLock {
public:
    DebugFileLock();
    ~DebugFileLock();
    DebugFileLock(const DebugFileLock&) = delete;
    DebugFileLock& operator=(const DebugFileLock&) = delete;

    // Full path of the open debug file, if one is open.
    std::optional<std::filesystem::path> open_file() const;
    // Flushes the open file; the error text on failure.
    Status flush();
};

// The monotonic clock of the flush rule, in milliseconds; tests replace it
// (nullptr: the steady clock).
using MonotonicMsSource = int64_t (*)();
void set_debug_log_clock(MonotonicMsSource source);

// --- Settings wiring ---

// How this module reads and stores settings; the start-up wires the
// settings store in (each set saves the settings file).
inline constexpr std::string_view kDebugLoggingEnabledKey = "vavUzuve.debugLoggingEnabled";

struct SettingsAccess {
    std::function<std::optional<std::string>(std::string_view key)> get;
    std::function<void(std::string_view key, const std::string& value)> set;
};

// "vavUzuve.debugLogDir" when present and not empty, else `default_folder`.
std::filesystem::path effective_log_dir(const SettingsAccess& settings, const std::filesystem::path& default_folder);

// Starts or stops the debug file from the settings and stores the outcome
// ("vavUzuve.debugLogDir" when enabling, "vavUzuve.debugLoggingEnabled").
// On failure answers the error text and stores nothing.
Result<std::filesystem::path> apply_debug_logging_settings(const SettingsAccess& settings,
                                                           const std::filesystem::path& default_folder, bool enable);

// Bodies of the pages' diagnostic logging commands.
Result<std::string> set_debug_logging(const SettingsAccess& settings, const std::filesystem::path& data_folder,
                                      bool enabled);
void set_trace_category(const SettingsAccess& settings, std::string_view category, bool enabled);
Result<std::string> set_debug_log_dir(const SettingsAccess& settings, const std::filesystem::path& data_folder,
                                      std::string_view dir);

// Creates `folder` and its missing parents, each new one private (0700); the
// system's error text on failure.
Status create_private_folder(const std::filesystem::path& folder);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace logging

#define MOVRIX_LOG(level, target, ...)                                          \
    do {                                                                        \
        if (::logging::enabled(level, target)) {                                \
            ::logging::write(level, target, ::fmt::format(__VA_ARGS__));        \
        }                                                                       \
    } while (0)

#define LOG_TRACE(target, ...) MOVRIX_LOG(::logging::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) MOVRIX_LOG(::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) MOVRIX_LOG(::logging::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) MOVRIX_LOG(::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) MOVRIX_LOG(::logging::Level::Error, target, __VA_ARGS__)
