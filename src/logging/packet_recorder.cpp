/*
 * Keeps one process-wide packet recorder that exists only while a recording runs. Starting opens a
 * new file, writes its header and installs the recorder; each segment then passes a lock-free flag
 * check, is formatted under the recorder lock and is flushed; stopping takes the recorder out and
 * leaves a summary behind. The listener is called only after the recorder lock is released. The
 * export flag is separate: set_packet_logging refuses to switch while it is held, whereas
 * set_packet_recording does not look at it.
 */
#include "logging/packet_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/file_io.h"
#include "logging/logger.h"
#include "logging/write_buffer_util.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPacketRecorderLog = "logging::logger";
constexpr std::string_view kFormatLine = "# Format: TIMESTAMP|STREAMKEY|HEX_DATA\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Holds the descriptor without closing it: there is no destructor, and a move merely copies the
// number. Whoever takes a recorder out of g_recorder has to close fd.
struct PacketRecorder {
    int fd = -1;
    std::string buffer;  // write buffer, kWriteBufferBytes
    fs::path path;
    std::string line;  // reused for every line
    uint64_t packets = 0;
};

// Lock order: recorder, then last recording; never the other way.
std::mutex g_recorder_mutex;
// Empty means idle. Read and changed only under g_recorder_mutex.
std::optional<PacketRecorder> g_recorder;
std::mutex g_last_mutex;
std::optional<RecordingSummary> g_last_recording;
// On exactly while a recorder is installed; lets callers skip the lock.
std::atomic<bool> g_recording{false};
// On while a support export runs.
std::atomic<bool> g_report_export{false};
// The one listener of recordings started and stopped.
std::mutex g_listener_mutex;
// Shared so that a caller can keep the function alive after letting go of g_listener_mutex.
std::shared_ptr<std::function<void()>> g_listener;

// The pointer is copied under the lock and called outside it, so a listener may replace or drop
// its own registration without deadlocking, and a removal on another thread cannot destroy the
// function in mid-call.
void tell_recording_changed() {
    std::shared_ptr<std::function<void()>> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener && *listener) (*listener)();
}

using common::error_text;

struct WallTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

WallTime wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

std::tm local_tm(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::string recording_file_name(WallTime now) {
    return "packets_" + file_time_stamp(now.seconds, now.nanoseconds) + ".txt";
}

Status flush_buffer(PacketRecorder& recorder) { return flush_write_buffer(recorder.fd, recorder.buffer); }

// Asks the open descriptor rather than the path, so a file renamed meanwhile is still measured.
uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

Status start_recording(const fs::path& folder) {
    fs::path path;
    {
        std::lock_guard lock(g_recorder_mutex);
        if (g_recorder) return {};
        if (auto created = create_private_folder(folder); !created) return created;
        path = folder / recording_file_name(wall_now());
        // Never reuse or follow an existing file: recordings hold raw game traffic.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail("Could not start packet recording: " + error_text(errno));
        (void)::fchmod(fd, 0600);
        PacketRecorder recorder;
        recorder.fd = fd;
        // buffered_write never lets the buffer grow past this size, so later appends do not
        // reallocate.
        recorder.buffer.reserve(kWriteBufferBytes);
        recorder.path = path;
        WallTime started = wall_now();
        std::string header = "# Packet capture started at " + rfc3339_local(started.seconds, started.nanoseconds) +
                             "\n" + std::string(kFormatLine) + "\n";
        // The header is flushed before the recorder is installed, so a failed write leaves
        // g_recorder empty and only the descriptor has to be closed.
        Status written = buffered_write(recorder.fd, recorder.buffer, header);
        if (written) written = flush_buffer(recorder);
        if (!written) {
            ::close(fd);
            return written;
        }
        g_recorder = std::move(recorder);
        g_recording.store(true);
    }
    LOG_INFO(kPacketRecorderLog, "Raw packet logging started: {}", path_text_lossy(path));
    tell_recording_changed();
    return {};
}

Status stop_recording() {
    std::unique_lock lock(g_recorder_mutex);
    g_recording.store(false);
    if (!g_recorder) return {};
    // Moved into a local so that the descriptor and path stay usable after the lock is released.
    PacketRecorder recorder = std::move(*g_recorder);
    g_recorder.reset();
    // Has to come before file_size below, which sees only bytes that have reached the file.
    Status flushed = flush_buffer(recorder);
    {
        // Taken while the recorder lock is still held, so recording_summary finds either the
        // running recording or this one, never the gap between them.
        std::lock_guard last(g_last_mutex);
        g_last_recording = RecordingSummary{recorder.path, file_size(recorder.fd), recorder.packets, false};
    }
    // The listener may call back into functions such as recording_summary, which lock this same
    // non-recursive mutex.
    lock.unlock();
    // The recorder is already gone even when the last flush fails, so the listener is told in this
    // case too.
    if (!flushed) {
        ::close(recorder.fd);
        tell_recording_changed();
        return fail("Could not finish packet recording: " + flushed.error());
    }
    LOG_INFO(kPacketRecorderLog, "Raw packet logging stopped: {}", path_text_lossy(recorder.path));
    ::close(recorder.fd);
    tell_recording_changed();
    return {};
}

// Keeps just the last two decimal digits: 7 gives "07". The value must not be negative.
void append_two_digits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// "T" between date and time, the fraction only when not zero with the fewest
// of 3, 6 or 9 digits that are exact, the offset numeric (never "Z").
std::string rfc3339_text(const std::tm& tm, uint32_t nanoseconds, long offset_seconds) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // 120'000'000 ns gives ".120", 1'500'000 gives ".001500" and 1 gives ".000000001"; the padding
    // keeps the leading zeros that carry the place value.
    if (nanoseconds != 0) {
        if (nanoseconds % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanoseconds / 1'000'000);
        } else if (nanoseconds % 1'000 == 0) {
            out += fmt::format(".{:06}", nanoseconds / 1'000);
        } else {
            out += fmt::format(".{:09}", nanoseconds);
        }
    }
    // The sign is written first and then removed, since dividing a negative offset would yield
    // negative digits. For -12600 seconds: "-", 12600 / 3600 = 3, 1800 / 60 = 30, so "-03:30".
    long offset = offset_seconds;
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    append_two_digits(out, static_cast<int>(offset / 3600));
    out.push_back(':');
    append_two_digits(out, static_cast<int>(offset % 3600 / 60));
    return out;
}

}  // namespace

// The fraction is padded to nine digits, so 5'000'000 ns becomes "005000000" and every stamp has
// the same layout.
std::string file_time_stamp(int64_t unix_seconds, uint32_t nanoseconds) {
    std::tm tm = local_tm(unix_seconds);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, nanoseconds);
}

std::string rfc3339_local(int64_t unix_seconds, uint32_t nanoseconds) {
    std::tm tm = local_tm(unix_seconds);
    // tm_gmtoff is the offset in force at that very moment, daylight saving included.
    return rfc3339_text(tm, nanoseconds, tm.tm_gmtoff);
}

std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanoseconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return rfc3339_text(tm, nanoseconds, 0);
}

Status set_packet_recording(bool enabled, const fs::path& folder) {
    return enabled ? start_recording(folder) : stop_recording();
}

void record_packet_line(uint16_t source_port, std::span<const uint8_t> payload) {
    // Relaxed order is enough because the flag is just a hint: the recorder itself is read under
    // the mutex and checked again there, as a stop may come in between.
    if (!g_recording.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(g_recorder_mutex);
    if (!g_recorder) return;
    PacketRecorder& recorder = *g_recorder;
    std::string& line = recorder.line;
    line.clear();
    WallTime now = wall_now();
    line += rfc3339_local(now.seconds, now.nanoseconds);
    line += "|Client:";
    line += std::to_string(source_port);
    line.push_back('|');
    // High half first: 0x3A gives '3', then 'A'.
    for (uint8_t byte : payload) {
        line.push_back(kHexDigits[byte >> 4]);
        line.push_back(kHexDigits[byte & 0x0F]);
    }
    line.push_back('\n');
    // A payload of 4096 bytes already makes 8192 hex digits, so such a line goes straight to the
    // file instead of through the buffer.
    if (!buffered_write(recorder.fd, recorder.buffer, line)) return;
    ++recorder.packets;
    (void)flush_buffer(recorder);
}

std::optional<RecordingSummary> recording_summary() {
    std::lock_guard lock(g_recorder_mutex);
    if (g_recorder) {
        return RecordingSummary{g_recorder->path, file_size(g_recorder->fd), g_recorder->packets,
                                g_recording.load()};
    }
    std::lock_guard last(g_last_mutex);
    return g_last_recording;
}

bool packet_recording_active() { return g_recording.load(); }

std::shared_ptr<void> watch_recording_changes(std::function<void()> listener) {
    auto held = std::make_shared<std::function<void()>>(std::move(listener));
    {
        std::lock_guard lock(g_listener_mutex);
        g_listener = held;
    }
    // A shared_ptr runs its deleter even for a null pointer, so the handle serves purely as a
    // scope guard. Comparing with held leaves a later listener in place, and the captured copy
    // keeps the function from being destroyed under the lock.
    return std::shared_ptr<void>(nullptr, [held](void*) {
        std::lock_guard lock(g_listener_mutex);
        if (g_listener == held) g_listener.reset();
    });
}

Status set_packet_logging(const SettingsAccess& settings, const fs::path& data_folder, bool enabled) {
    if (report_export_running()) return fail("Report export is in progress");
    if (auto switched = set_packet_recording(enabled, data_folder); !switched) return switched;
    // An empty std::function would throw when called, so settings without a setter are skipped.
    if (settings.set) settings.set(kSaveRawPacketsKey, enabled ? "true" : "false");
    return {};
}

bool report_export_running() { return g_report_export.load(); }

// Test and set are one atomic step, so of two simultaneous callers just one gets true.
bool begin_report_export() {
    bool expected = false;
    return g_report_export.compare_exchange_strong(expected, true);
}

// Clears the flag unconditionally, so only the caller whose begin_report_export returned true may
// call it.
void end_report_export() { g_report_export.store(false); }

}  // namespace logging
