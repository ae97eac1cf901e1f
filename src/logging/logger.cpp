/*
 * Distributes log records to a console, a buffered debug file and an in-memory capture. write()
 * asks the gate of each output whether it takes the record, and enabled() answers the same
 * question beforehand so that callers can skip composing a message. init_logging sets up the
 * console and routes spdlog's default logger into write(); start_debug_log_file opens, moves or
 * closes the file, and the settings functions at the end call it and store the outcome. The open
 * file, its buffer and the reused line are shared under one mutex, while the gates are atomics
 * read without it. That mutex is not recursive, so a thread holding it must not log.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/panic_hook.h"
#include "logging/write_buffer_util.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoggerLog = "logging::logger";
constexpr std::string_view kRootTarget = "movrix_dps_lib";
// One above the index of the highest level, so as a threshold it is reached by no level.
constexpr uint8_t kOff = 5;

constexpr std::size_t kMaxWholeMessageBytes = 240;
// Together with the three dots this makes 240 bytes, so a cut message is never longer than the
// longest one written whole.
constexpr std::size_t kCutMessageBytes = 237;
// Compared before a line is added, so the file may exceed this by its last line; the next line
// then triggers the rotation.
constexpr uint64_t kRotateAboveBytes = 15'728'640;
constexpr uint32_t kFlushEveryLines = 256;
constexpr int64_t kFlushAfterMs = 1000;

// Messages that carry these tags are diagnostics read whole (hex dumps,
// device and route snapshots), so they are never cut.
constexpr std::array<std::string_view, 32> kUncutLogTags = {
    "[CAPTURE_HEALTH]",    "[ASSIST_WINDOW]",     "[ASSIST_POSITION]",   "[CAPTURE_LIBRARY]",
    "[CAPTURE_CLOCK_TYPES]", "[CAPTURE_DEVICE]",  "[CAPTURE_STATS]",     "[CAPTURE_FILTER]",
    "[GAME_PROCESS]",      "[GAME_DETECTION]",    "[GAME_CONNECTIONS]",  "[CAPTURE_ROUTE]",
    "[OWNER_STATE]",       "[UPLOAD]",            "[FLOW_PROBE]",        "[STREAM_HEALTH]",
    "[STREAM_RECOVERY]",   "[FLOW_CONFIRMED]",    "[PARTY_MEMBERS_HEX]", "[MAP_CONTENTS]",
    "[TIMER_CANDIDATE]",   "[UNKPKT]",            "[UNKPKT_BIG]",        "[LIVESTATUS_PKT]",
    "[BUNDLE_RELEN]",      "[COUNTDOWN_TABLE]",   "[SKILL_CD_RAW]",      "[BOSS_CREATE_RAW]",
    "[DMG_TINY]",          "[HP_MP]",             "[BUFF_REFRESH]",      "[BUFF_HEARTBEAT]",
};

// Indexed by TraceCategory.
constexpr std::array<std::string_view, 5> kCategoryNames = {"npc", "boss", "damage", "packets", "network"};

// The rules are tried in order and the first match wins. A suffix is compared as plain text,
// without regard to "::", so "a::my_data_storage" matches "data_storage" too.
struct CategoryRule {
    std::string_view text;
    bool whole;  // whole target, else suffix
    TraceCategory category;
};
constexpr std::array<CategoryRule, 5> kCategoryRules = {{
    {"npc_events", true, TraceCategory::Npc},
    {"stream_processor", false, TraceCategory::Packets},
    {"data_storage", false, TraceCategory::Damage},
    {"dps_calculator", false, TraceCategory::Boss},
    {"process_ports", false, TraceCategory::Network},
}};

constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Has no destructor that closes the descriptor: close_file must run before a value with an open
// `fd` is dropped or replaced. `bytes` and `lines` also count what is still in the buffer, and
// both start again at a rotation; `bytes` includes the header line of a new file.
struct DebugLogFile {
    int fd = -1;
    std::string buffer;
    fs::path path;
    int64_t last_flush_ms = 0;
    uint64_t bytes = 0;
    uint32_t lines = 0;
};

// Never destroyed: threads may log while the process exits.
struct FileState {
    std::mutex mutex;  // the debug-file lock
    std::optional<DebugLogFile> file;
    BuildInfo build;
    std::string line;  // reused for composing lines
};

FileState& file_state() {
    static FileState* state = new FileState;
    return *state;
}

// A cheap gate read without the mutex. It can be out of date by the time the mutex is taken, which
// is why write_debug_line still checks that a file is open.
std::atomic<bool> g_debug_logging{false};
std::atomic<bool> g_debug_file_waits{false};
std::array<std::atomic<bool>, 5> g_trace{};
// Starts at kOff, so the console takes nothing before init_logging. Later it holds the lowest
// threshold of all directives, which lets most unwanted records be turned away without scanning
// the filter.
std::atomic<uint8_t> g_console_min{kOff};
std::atomic<const ConsoleFilter*> g_console_filter{nullptr};
std::atomic<spdlog::sinks::sink*> g_console_sink{nullptr};
std::atomic<bool> g_initialised{false};
std::atomic<MonotonicMsSource> g_clock{nullptr};

// A monotonic source keeps the flush interval right when the wall clock is adjusted; the
// timestamps in the lines come from the wall clock instead.
int64_t monotonic_ms() {
    if (auto source = g_clock.load(std::memory_order_relaxed)) return source();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using common::error_text;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Critical folds into Error, as there is no higher Level. Anything else, such as "off", gives
// none, and the sinks then drop the record.
std::optional<Level> from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::Error;
        default: return std::nullopt;
    }
}

// "a::b::logger" gives "logger"; a target without "::" is returned whole.
std::string_view module_of(std::string_view target) {
    auto at = target.rfind("::");
    return at == std::string_view::npos ? target : target.substr(at + 2);
}

// Where a message is cut, or npos when it is written whole.
std::size_t cut_point(std::string_view message) {
    if (message.size() <= kMaxWholeMessageBytes) return std::string_view::npos;
    for (std::string_view tag : kUncutLogTags) {
        if (message.starts_with(tag)) return std::string_view::npos;
    }
    // message[cut] is the first byte left out. If a three-byte character starts at 236, byte 237
    // is a continuation byte, so the cut moves back to 236 and the character is dropped whole. The
    // index is in range because the message is longer than 240 bytes here.
    std::size_t cut = kCutMessageBytes;
    // Back over at most three continuation bytes to the start of a character.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    return cut;
}

std::tm local_tm(int64_t unix_ms, int& millis) {
    int64_t seconds = unix_ms / 1000;
    int64_t rest = unix_ms % 1000;
    // Division truncates towards zero, so times before 1970 need a correction: -1 ms gives seconds
    // 0 and rest -1, which becomes second -1 and 999 ms.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    millis = static_cast<int>(rest);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

void append_debug_line(std::string& out, int64_t unix_ms, Level level, std::string_view target,
                       std::string_view message) {
    int millis = 0;
    std::tm tm = local_tm(unix_ms, millis);
    std::size_t cut = cut_point(message);
    std::string_view kept = cut == std::string_view::npos ? message : message.substr(0, cut);
    // Fixed-width digits by hand: this runs for every line of the file.
    char time[13];
    // Writes two digits at a fixed offset. 9:05:07 and 42 ms become "09:05:07.042 ", 13 characters
    // without a terminating zero, which is why the append below passes the size.
    auto two = [&](int at, int value) {
        time[at] = static_cast<char>('0' + value / 10 % 10);
        time[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(0, tm.tm_hour);
    time[2] = ':';
    two(3, tm.tm_min);
    time[5] = ':';
    two(6, tm.tm_sec);
    time[8] = '.';
    time[9] = static_cast<char>('0' + millis / 100);
    two(10, millis % 100);
    time[12] = ' ';
    out.append(time, sizeof time);
    out.append(kLevelNames[static_cast<uint8_t>(level)]);
    out.push_back(' ');
    out.append(module_of(target));
    out.append(" - ");
    out.append(kept);
    if (cut != std::string_view::npos) out.append("...");
    out.push_back('\n');
}

Status flush_buffer(DebugLogFile& file) { return flush_write_buffer(file.fd, file.buffer); }

bool append_line(DebugLogFile& file, std::string_view line) {
    return buffered_write(file.fd, file.buffer, line).has_value();
}

void close_file(DebugLogFile& file) {
    (void)flush_buffer(file);
    ::close(file.fd);
    file.fd = -1;
}

// Copies the log to its own path with ".1" added, then empties it in place and keeps the same
// descriptor. The caller must hold the mutex. Truncating does not move the file offset, hence the
// seek to 0; without it the next write would leave a gap of zero bytes at the start.
void rotate(DebugLogFile& file) {
    (void)flush_buffer(file);
    file.buffer.clear();  // whatever did not reach the old file is lost with it
    fs::path backup = file.path;
    backup += ".1";
    // Copied from the open file into a fresh file renamed over the backup,
    // so neither end can be a link someone else placed in the folder.
    if (auto writer = common::AtomicFileWriter::create(backup)) {
        std::string chunk(64 * 1024, '\0');
        off_t at = 0;
        bool whole = true;
        while (true) {
            // Reads at an explicit offset, so the descriptor's own position is not disturbed by
            // the copy.
            ssize_t got = ::pread(file.fd, chunk.data(), chunk.size(), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Zero means the end of the file was reached and the copy is complete; a negative
                // result is a read error.
                whole = got == 0;
                break;
            }
            if (!writer->write(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
                whole = false;
                break;
            }
            at += got;
        }
        // An incomplete copy is not committed. The log is emptied below in either case, so the
        // size limit holds even when no backup could be made.
        if (whole) (void)writer->commit();
    }
    (void)!::ftruncate(file.fd, 0);
    (void)::lseek(file.fd, 0, SEEK_SET);
    file.bytes = 0;
    file.lines = 0;
}

void write_debug_line(Level level, std::string_view target, std::string_view message) {
    if (!g_debug_logging.load(std::memory_order_relaxed)) return;
    FileState& state = file_state();
    std::unique_lock lock(state.mutex, std::defer_lock);
    // With waiting on, a line is held up until the mutex is free; with it off, a line that meets a
    // busy mutex is dropped.
    if (g_debug_file_waits.load(std::memory_order_relaxed)) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;  // a capture thread must never wait for the file
    }
    if (!state.file) return;
    DebugLogFile& file = *state.file;
    // Done before the new line is composed, so that line becomes the first one of the emptied
    // file.
    if (file.bytes > kRotateAboveBytes) rotate(file);
    state.line.clear();
    append_debug_line(state.line, common::unix_time_ms(), level, target, message);
    bool appended = append_line(file, state.line);
    // Must be read before the swap below, which may empty the string.
    std::size_t line_bytes = state.line.size();
    if (state.line.capacity() > 64 * 1024) std::string().swap(state.line);  // a rare huge dump
    // A line that was not accepted does not count towards rotation or flushing.
    if (!appended) return;
    file.bytes += line_bytes;
    file.lines += 1;
    int64_t now = monotonic_ms();
    if (file.lines % kFlushEveryLines == 0 || now - file.last_flush_ms >= kFlushAfterMs) {
        (void)flush_buffer(file);
        // Set whether or not the flush succeeded, so a failing disk is not tried again on each
        // line.
        file.last_flush_ms = now;
    }
}

// Flushes without waiting; for the panic path, where the lock holder may be
// the thread that is failing.
void try_flush() {
    FileState& state = file_state();
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (lock.owns_lock() && state.file) (void)flush_buffer(*state.file);
}

// The debug file as an output: gate, then the file's own line format.
class DebugFileSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        auto level = from_spdlog(msg.level);
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        // Repeats the category check of write(), so the sink also holds to it when it is called
        // directly.
        if (!level || !trace_category_enabled(*level, target)) return;
        write_debug_line(*level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush() override { flush_debug_log_file(); }
    // The layout is fixed by append_debug_line, so spdlog patterns and formatters have no effect
    // here.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Records that code logs through spdlog's own interface join the pipeline.
class ForwardingSink final : public spdlog::sinks::sink {
public:
    // Uses the spdlog logger's name as the target and passes the bare payload on. write() calls
    // the console and file sinks directly and not through the default logger, so a forwarded
    // record cannot come round again.
    void log(const spdlog::details::log_msg& msg) override {
        auto level = from_spdlog(msg.level);
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (level && enabled(*level, target)) write(*level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    // Nothing is buffered at this point; the debug file is flushed by its own rules.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Never destroyed, like the file state, so records written during process exit still find it.
spdlog::sinks::sink& file_sink() {
    static DebugFileSink* sink = new DebugFileSink;
    return *sink;
}

bool console_accepts(Level level, std::string_view target) {
    if (static_cast<uint8_t>(level) < g_console_min.load(std::memory_order_relaxed)) return false;
    // The acquire pairs with the release store in init_logging, so a thread that sees the pointer
    // also sees the finished filter. Before that it is null and the console accepts nothing.
    const ConsoleFilter* filter = g_console_filter.load(std::memory_order_acquire);
    return filter != nullptr && filter->accepts(level, target);
}

void panic_sink(std::string_view message) {
    // Goes through the ordinary gates first; the flush that follows matters because a failing
    // process may not reach the exit handler.
    write(Level::Error, kRootTarget, message);
    try_flush();
}

void flush_at_exit() { flush_debug_log_file(); }

// Matches without regard to ASCII case. An unknown word gives none, which makes
// ConsoleFilter::parse reject the whole variable.
std::optional<uint8_t> parse_level_word(std::string_view word) {
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "trace") return static_cast<uint8_t>(Level::Trace);
    if (lower == "debug") return static_cast<uint8_t>(Level::Debug);
    if (lower == "info") return static_cast<uint8_t>(Level::Info);
    if (lower == "warn" || lower == "warning") return static_cast<uint8_t>(Level::Warn);
    if (lower == "error" || lower == "err" || lower == "critical") return static_cast<uint8_t>(Level::Error);
    if (lower == "off") return kOff;
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Component-wise path equality: "a//b/" equals "a/b", "./a" equals "a".
bool same_path(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            const std::string& text = part.native();
            if (text.empty() || text == ".") continue;
            out.push_back(text);
        }
        return out;
    };
    return parts(a) == parts(b);
}

// Creates the folder and its missing parents (0700); an error text on failure.
std::optional<std::string> create_folder_all(const fs::path& folder) {
    // An empty path names no folder to create and counts as success.
    if (folder.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    fs::path current;
    // Builds the path up one part at a time: "/a/b" tries "/a" and then "/a/b", with the root
    // skipped. The mode applies to folders made here; existing ones keep theirs.
    for (const auto& part : folder) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        // EEXIST is expected for parents that are already there, and for a folder that another
        // process creates at the same moment.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return error_text(errno);
    }
    // EEXIST is also what mkdir reports when a regular file has the name, so the final path is
    // checked to be a folder.
    if (::stat(folder.c_str(), &st) != 0) return error_text(errno);
    if (!S_ISDIR(st.st_mode)) return error_text(EEXIST);
    return std::nullopt;
}

// Another user who can write the log folder could place links or files
// where the log and its backup go: such a folder is refused.
std::optional<std::string> folder_shared_with_others(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return error_text(errno);
    const uid_t self = ::geteuid();
    // A folder of another user is refused whatever its mode, since its owner can change the mode;
    // root is excepted. Group write is accepted only for the process's own effective group. So
    // root's 0755 folder passes, while 0777 is refused for any owner.
    bool others = (st.st_mode & S_IWOTH) != 0 || (st.st_uid != self && st.st_uid != 0) ||
                  ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
    if (!others) return std::nullopt;
    return "the folder can be written by other users";
}

// Leaves an empty log with a header line, or an error text and no open descriptor. The mode passed
// to open counts only for a new file, hence the fchmod for one that existed before. The caller
// holds the mutex and closes any previous file itself.
Result<DebugLogFile> open_debug_file(const fs::path& folder, const fs::path& file_path, const BuildInfo& build) {
    if (auto error = create_folder_all(folder)) return fail(*error);
    if (auto error = folder_shared_with_others(folder)) return fail(*error);
    // Read and write: the rotation copies from this descriptor. Not blocking,
    // so a FIFO in its place cannot hold start-up; truncated only once it is
    // known to be a regular file.
    int fd = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return fail(error_text(errno));
    struct stat st {};
    // Looks at the descriptor and not the path, so the check concerns the very file that was
    // opened, even if the name has since been given to another.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // Non-blocking mode was wanted for the open alone; later writes go to the file in blocking
    // mode.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        return fail(error_text(err));
    }
    (void)::fchmod(fd, 0600);
    DebugLogFile file;
    file.fd = fd;
    file.buffer.reserve(kWriteBufferBytes);
    file.path = file_path;
    // Written out at once, so that a file which opens but cannot be written fails here, while the
    // caller can still try another folder.
    std::string header = build_header_line(common::unix_time_ms(), build.version, build.built_unix_seconds);
    file.buffer = header;
    if (auto flushed = flush_buffer(file); !flushed) {
        ::close(fd);
        return fail(flushed.error());
    }
    // The header counts towards the size that triggers rotation, but not towards the line count.
    file.bytes = header.size();
    file.lines = 0;
    file.last_flush_ms = monotonic_ms();
    return file;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

constexpr std::string_view kDebugLogDirKey = "vavUzuve.debugLogDir";

// Without a setter the value is simply not kept; the change made in the running program still
// stands.
void store(const SettingsAccess& settings, std::string_view key, const std::string& value) {
    if (settings.set) settings.set(key, value);
}

}  // namespace

// --- Facade ---

void init_logging(BuildInfo build) {
    // The exchange lets exactly one call through, even if two threads arrive together; a second
    // call panics.
    if (g_initialised.exchange(true)) common::panic("failed to set global default subscriber");
    {
        FileState& state = file_state();
        std::lock_guard lock(state.mutex);
        // Has to be in place before a debug file is opened, because the header line is made from
        // it.
        state.build = std::move(build);
    }
    // The filter and the console sink are never freed: other threads read the bare pointers
    // without a lock, up to the end of the process.
    auto* filter = new ConsoleFilter(ConsoleFilter::parse(std::getenv("SPDLOG_LEVEL")));
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    auto mode = (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    auto* console = new spdlog::sinks::stdout_color_sink_mt(mode);
    console->set_pattern("%H:%M:%S.%e %^%l%$ %n - %v");
    // The minimum level is stored last, as it keeps the console shut until then. It is a relaxed
    // store and may be seen early, so readers also check the filter and sink pointers for null.
    g_console_sink.store(console, std::memory_order_release);
    g_console_filter.store(filter, std::memory_order_release);
    g_console_min.store(filter->min_level(), std::memory_order_relaxed);

    auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
    // Lets everything through, so that the gates of this pipeline decide and not spdlog's own
    // level.
    forward->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(forward));

    common::set_panic_log_sink(panic_sink);
    // Writes out the lines that are still in the buffer at a normal exit.
    std::atexit(flush_at_exit);
}

bool debug_logging_active() { return g_debug_logging.load(std::memory_order_relaxed); }

bool trace_category_on(TraceCategory category) {
    return g_trace[static_cast<uint8_t>(category)].load(std::memory_order_relaxed);
}

namespace {

// The active capture: the minimum level (255 = none) and its lines.
std::atomic<uint8_t> g_capture_min{255};
std::mutex g_capture_mutex;
std::vector<std::string> g_captured;

const char* capture_level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

bool capture_accepts(Level level) {
    // The idle value 255 lies above every level, so without a capture this is false for all of
    // them.
    return static_cast<uint8_t>(level) >= g_capture_min.load(std::memory_order_relaxed);
}

void capture_line(Level level, std::string_view target, std::string_view message) {
    // Unlike a debug-file line, this one has no time, keeps the whole target and is never cut:
    // "WARN a::b - text". It is composed before the lock is taken, so the lock is held only for
    // the append.
    std::string line = capture_level_name(level);
    line += ' ';
    line += target;
    line += " - ";
    line += message;
    std::lock_guard lock(g_capture_mutex);
    g_captured.push_back(std::move(line));
}

}  // namespace

// All instances share one level and one list, so only one capture should live at a time: a second
// would clear the first one's lines, and the end of either stops both.
LogCapture::LogCapture(Level min_level) {
    std::lock_guard lock(g_capture_mutex);
    // A thread that passed the gate just before an earlier capture ended may have added its line
    // after that capture cleared the list, so the list is cleared again here.
    g_captured.clear();
    g_capture_min.store(static_cast<uint8_t>(min_level));
}

LogCapture::~LogCapture() {
    // The gate closes before the list is cleared; in the other order, new lines could gather in
    // between.
    g_capture_min.store(255);
    std::lock_guard lock(g_capture_mutex);
    g_captured.clear();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(g_capture_mutex);
    return g_captured;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    // lines() returns a copy, so moving strings out of it leaves the captured ones untouched and
    // the lock is not held during the search.
    for (auto& line : lines()) {
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

bool enabled(Level level, std::string_view target) {
    if (console_accepts(level, target) || capture_accepts(level)) return true;
    // The flag is needed besides the category check, because that check lets Warn and Error
    // through even when debug logging is off.
    return g_debug_logging.load(std::memory_order_relaxed) && trace_category_enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    bool to_console = console_accepts(level, target);
    bool to_file = g_debug_logging.load(std::memory_order_relaxed) && trace_category_enabled(level, target);
    // The capture has its own level and takes a record even if the console and the file both
    // refuse it.
    if (capture_accepts(level)) capture_line(level, target, message);
    if (!to_console && !to_file) return;
    // Holds views of the target and message, not copies. Both sinks finish within this call, so
    // the caller's text lives long enough.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    try {
        if (to_console) {
            if (auto* console = g_console_sink.load(std::memory_order_acquire)) console->log(msg);
        }
        if (to_file) file_sink().log(msg);
    } catch (...) {
        // a failing output never takes the caller down
    }
}

std::optional<TraceCategory> trace_category_for_target(std::string_view target) {
    for (const CategoryRule& rule : kCategoryRules) {
        // "app::data_storage" gives Damage by its suffix, while "app::npc_events" gives none,
        // since that rule wants the whole target.
        if (rule.whole ? target == rule.text : target.ends_with(rule.text)) return rule.category;
    }
    return std::nullopt;
}

bool trace_category_enabled(Level level, std::string_view target) {
    // Warnings and errors pass without regard to the debug flag and the categories. Debug and Info
    // need only the flag; Trace needs the flag and a category that is switched on.
    if (level == Level::Warn || level == Level::Error) return true;
    if (!g_debug_logging.load(std::memory_order_relaxed)) return false;
    if (level != Level::Trace) return true;
    auto category = trace_category_for_target(target);
    // A trace target that belongs to no category is never let through.
    return category && trace_category_on(*category);
}

void enable_trace_category(std::string_view name, bool on) {
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
        if (name == kCategoryNames[i]) {
            // Relies on kCategoryNames and g_trace having the same order, that of TraceCategory. A
            // name that matches none changes nothing and logs nothing.
            g_trace[i].exchange(on);
            LOG_INFO(kLoggerLog, "Trace category '{}' {}", name, on ? "enabled" : "disabled");
            return;
        }
    }
}

// Reads a comma-separated list such as "info,net=debug,net::tcp=trace": a bare level sets the
// global threshold, and the last one wins. Empty entries are skipped. One malformed entry discards
// the entire list in favour of the default, Warn for all targets.
ConsoleFilter ConsoleFilter::parse(const char* variable) {
    ConsoleFilter filter;
    if (variable == nullptr) {
        filter.global_ = filter.min_level_ = static_cast<uint8_t>(Level::Warn);
        return filter;
    }
    std::string_view rest(variable);
    while (true) {
        auto comma = rest.find(',');
        // Without a further comma the length is npos, which takes all the remaining text.
        std::string_view directive = trim(rest.substr(0, comma));
        if (!directive.empty()) {
            auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level_word(directive);
                if (!level) return parse(nullptr);
                filter.global_ = *level;
            } else {
                std::string_view name = trim(directive.substr(0, equals));
                auto level = parse_level_word(trim(directive.substr(equals + 1)));
                if (name.empty() || !level) return parse(nullptr);
                filter.targets_.emplace_back(std::string(name), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    filter.min_level_ = filter.global_;
    // The lowest threshold anywhere, so a record below it can be refused without looking at the
    // target. A global Warn with "net=debug" gives Debug.
    for (const auto& [name, level] : filter.targets_) filter.min_level_ = std::min(filter.min_level_, level);
    return filter;
}

// The longest matching name decides, whatever its place in the list; of two equally long ones the
// later wins. With "net=info,net::tcp=trace", the target "net::tcp::x" gets Trace and "net::udp"
// gets Info.
bool ConsoleFilter::accepts(Level level, std::string_view target) const {
    uint8_t threshold = global_;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [name, directive_level] : targets_) {
        // "::" has to follow the name, so "net" covers "net::tcp" but not "network". The size
        // check comes first and keeps the substr within range.
        bool covers = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                         target.substr(name.size(), 2) == "::");
        if (covers && (!matched || name.size() >= best)) {
            matched = true;
            best = name.size();
            threshold = directive_level;
        }
    }
    return static_cast<uint8_t>(level) >= threshold;
}

// --- Debug file ---

std::string cut_message(std::string_view message) {
    std::size_t cut = cut_point(message);
    if (cut == std::string_view::npos) return std::string(message);
    std::string out(message.substr(0, cut));
    out += "...";
    return out;
}

std::string format_debug_line(int64_t unix_ms, Level level, std::string_view target, std::string_view message) {
    std::string out;
    append_debug_line(out, unix_ms, level, target, message);
    return out;
}

// Has the shape of a log line but with the full date, as the lines after it carry only the time of
// day. The current time is local, while the build time is given in UTC.
std::string build_header_line(int64_t now_unix_ms, std::string_view version, int64_t built_unix_seconds) {
    int millis = 0;
    std::tm now = local_tm(now_unix_ms, millis);
    std::time_t built = static_cast<std::time_t>(built_unix_seconds);
    std::tm utc{};
    gmtime_r(&built, &utc);
    return fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} INFO logger - [BUILD] v{} built "
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC (unix {})\n",
        now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, millis, version,
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, built_unix_seconds);
}

Status create_private_folder(const fs::path& folder) {
    if (auto error = create_folder_all(folder)) return fail(*error);
    return {};
}

Result<fs::path> start_debug_log_file(bool enable, const fs::path& folder, const fs::path& default_folder) {
    FileState& state = file_state();
    if (!enable) {
        std::lock_guard lock(state.mutex);
        // Lowered before the file is closed. A thread that had already passed this gate waits for
        // the mutex or drops its line, and later finds no open file.
        g_debug_logging.store(false);
        if (state.file) {
            close_file(*state.file);
            state.file.reset();
        }
        // Switching off returns the requested folder as it is, without creating or checking it.
        return folder;
    }

    // The requested folder is tried first and the default one second; the reasons for a refusal
    // are collected for the message.
    std::vector<std::string> failures;
    std::optional<fs::path> chosen;
    {
        std::lock_guard lock(state.mutex);
        const fs::path* candidates[] = {&folder, &default_folder};
        for (const fs::path* candidate : candidates) {
            // The same folder is not tried twice.
            if (!failures.empty() && same_path(*candidate, default_folder) && same_path(*candidate, folder)) break;
            fs::path file_path = *candidate / "debug.log";
            // A log already open at this path is kept and continued, because opening it again
            // would empty it.
            if (state.file && same_path(state.file->path, file_path)) {
                chosen = *candidate;
                break;
            }
            // The new file is opened while the old one is still in use, so a failed move leaves
            // the earlier log running.
            auto opened = open_debug_file(*candidate, file_path, state.build);
            if (!opened) {
                failures.push_back(path_text_lossy(file_path) + ": " + opened.error());
                continue;
            }
            if (state.file) close_file(*state.file);
            state.file = std::move(*opened);
            chosen = *candidate;
            break;
        }
        // Neither the flag nor the open file has been changed at this point.
        if (!chosen) return fail("Could not start debug logging: " + join(failures, "; "));
        // Raised only once a file is in place.
        g_debug_logging.store(true);
    }
    // Logged after the mutex is released, since write() takes the same mutex to reach the file.
    if (!failures.empty()) {
        LOG_WARN(kLoggerLog, "Debug logging moved to {}: {}", path_text_lossy(*chosen), join(failures, "; "));
    }
    LOG_INFO(kLoggerLog, "Debug file logging started: {}", path_text_lossy(*chosen / "debug.log"));
    {
        std::lock_guard lock(state.mutex);
        // Another thread may have switched logging off since the first lock, so the file is
        // checked again. Flushing now makes the start lines visible on disk without waiting for
        // the interval.
        if (state.file) {
            (void)flush_buffer(*state.file);
            state.file->last_flush_ms = monotonic_ms();
        }
    }
    return *chosen;
}

void set_debug_file_waits_for_lock(bool on) { g_debug_file_waits.store(on, std::memory_order_relaxed); }

void flush_debug_log_file() {
    FileState& state = file_state();
    // Waits for the mutex, unlike try_flush, so it must not be called by a thread that holds a
    // DebugFileLock.
    std::lock_guard lock(state.mutex);
    if (state.file) {
        (void)flush_buffer(*state.file);
        state.file->last_flush_ms = monotonic_ms();
    }
}

// While this object lives, log lines for the file are dropped, or wait if waiting is switched on.
// Its own thread must flush through the member below and not through flush_debug_log_file, which
// would wait for itself.
DebugFileLock::DebugFileLock() { file_state().mutex.lock(); }

DebugFileLock::~DebugFileLock() { file_state().mutex.unlock(); }

std::optional<fs::path> DebugFileLock::open_file() const {
    const auto& file = file_state().file;
    if (!file) return std::nullopt;
    // A copy, so it stays usable after the lock is released.
    return file->path;
}

Status DebugFileLock::flush() {
    auto& file = file_state().file;
    // Having no open file counts as success, as there is nothing to write.
    if (!file) return {};
    Status status = flush_buffer(*file);
    // A failed flush keeps the old time, so the periodic flush is not put off.
    if (status) file->last_flush_ms = monotonic_ms();
    return status;
}

// A null source brings back the steady clock.
void set_debug_log_clock(MonotonicMsSource source) { g_clock.store(source); }

// --- Settings wiring ---

fs::path effective_log_dir(const SettingsAccess& settings, const fs::path& default_folder) {
    if (settings.get) {
        auto value = settings.get(kDebugLogDirKey);
        // An empty stored value means the same as none: the default folder.
        if (value && !value->empty()) return fs::path(*value);
    }
    return default_folder;
}

Result<fs::path> apply_debug_logging_settings(const SettingsAccess& settings, const fs::path& default_folder,
                                              bool enable) {
    fs::path folder = effective_log_dir(settings, default_folder);
    auto used = start_debug_log_file(enable, folder, default_folder);
    // On failure nothing is stored, so the settings still describe the state before the call.
    if (!used) return used;
    // Stores the folder really used, which is the default one if the requested folder was refused.
    // Switching off leaves the stored folder alone, ready for the next start.
    if (enable) store(settings, kDebugLogDirKey, path_text_lossy(*used));
    store(settings, kDebugLoggingEnabledKey, enable ? "true" : "false");
    return used;
}

Result<std::string> set_debug_logging(const SettingsAccess& settings, const fs::path& data_folder, bool enabled) {
    auto used = apply_debug_logging_settings(settings, data_folder, enabled);
    if (!used) return fail(used.error());
    return path_text_lossy(*used);
}

void set_trace_category(const SettingsAccess& settings, std::string_view category, bool enabled) {
    enable_trace_category(category, enabled);
    store(settings, "vavUzuve.trace." + std::string(category), enabled ? "true" : "false");
}

Result<std::string> set_debug_log_dir(const SettingsAccess& settings, const fs::path& data_folder,
                                      std::string_view dir) {
    if (!debug_logging_active()) {
        // With logging off, the folder is only remembered; it is created and checked when logging
        // is next switched on.
        store(settings, kDebugLogDirKey, std::string(dir));
        return std::string(dir);
    }
    // An empty choice returns the log to the data folder, and the setting then holds that folder's
    // path.
    fs::path folder = dir.empty() ? data_folder : fs::path(dir);
    auto used = start_debug_log_file(true, folder, data_folder);
    // A refused folder leaves both the stored setting and the open log as they were.
    if (!used) return fail(used.error());
    std::string text = path_text_lossy(*used);
    store(settings, kDebugLogDirKey, text);
    return text;
}

// Keeps well-formed UTF-8 as it is and puts U+FFFD in place of each malformed piece, so the result
// can be logged and stored as text. Such a result no longer names the same path.
std::string path_text_lossy(const fs::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // The second byte has a narrower range after some leads: E0 and F0 would otherwise allow
        // overlong forms, ED would allow surrogates, and F4 would allow values above U+10FFFF.
        // Leads 80 to C1 and F5 to FF start no character and leave `need` at 0.
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // For the bytes E2 82 41 the count stops at 2, since 41 is no continuation byte. One
        // U+FFFD then stands for E2 82, and reading goes on at 41, which is kept.
        std::size_t valid = 1;  // bytes of a well-formed prefix
        if (need != 0) {
            while (valid <= need && i + valid < bytes.size()) {
                unsigned char c = at(i + valid);
                unsigned char lo = valid == 1 ? low : 0x80;
                unsigned char hi = valid == 1 ? high : 0xBF;
                if (c < lo || c > hi) break;
                ++valid;
            }
        }
        if (need != 0 && valid == need + 1) {
            out.append(bytes, i, valid);
        } else {
            out += "\xEF\xBF\xBD";
        }
        // At least 1, so the loop advances even on a stray byte.
        i += valid;
    }
    return out;
}

}  // namespace logging
