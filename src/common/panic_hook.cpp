/*
 * Records fatal errors as single lines appended to a crash log, by two paths. Caught exceptions
 * and std::terminate go through describe_exception and log_panic, which may allocate, take the
 * path under a mutex and also hand the text to the sink. Fatal signals go through on_fatal_signal,
 * which builds its line in a stack buffer, reads a raw copy of the path and leaves the sink out.
 * Until install_panic_hook has filled both copies of the path, no file is written.
 */
#include "common/panic_hook.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/clock.h"

namespace common {
namespace {

// Null until a sink is set; log_panic then writes to the file alone.
std::atomic<PanicLogSink> g_sink{nullptr};
std::mutex g_path_mutex;
std::filesystem::path g_crash_log;
// A copy of the path for the signal handler, which must not allocate or lock.
char g_crash_log_raw[4096] = {0};
std::atomic<bool> g_installed{false};
// Set once the process is going down. A fatal signal that finds it set adds no second line for the
// same death.
std::atomic<bool> g_terminating{false};

std::string location_text(const PanicInfo& info) { return info.location ? *info.location : "<unknown>"; }
std::string message_text(const PanicInfo& info) {
    return info.message ? *info.message : "<non-string panic payload>";
}

// Returns a copy, so the mutex is not held while the log file is written.
std::filesystem::path installed_path() {
    std::lock_guard lock(g_path_mutex);
    return g_crash_log;
}

// Async-signal-safe decimal formatting.
std::size_t format_u64(uint64_t value, char* out) {
    char tmp[24];
    std::size_t n = 0;
    // Digits come out lowest first and are reversed below: 507 is stored as 705. The do-while
    // gives zero its one digit, and the 20 digits of the largest value fit in tmp. No NUL is
    // written; the caller uses the returned length.
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "fatal signal SIGSEGV";
        case SIGBUS: return "fatal signal SIGBUS";
        case SIGFPE: return "fatal signal SIGFPE";
        case SIGILL: return "fatal signal SIGILL";
        case SIGABRT: return "fatal signal SIGABRT";
        default: return "fatal signal";
    }
}

void on_fatal_signal(int sig) {
    // The exchange lets one signal through: a second fault while the line is being written, or the
    // abort at the end of on_terminate, goes straight to the default action.
    if (!g_terminating.exchange(true)) {
        char line[160];
        std::size_t n = 0;
        timespec ts{};
        uint64_t ms = 0;
        if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
            ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
        }
        n += format_u64(ms, line);
        const char* parts[] = {" PANIC at <unknown>: ", signal_name(sig), "\n"};
        for (const char* part : parts) {
            std::size_t len = std::strlen(part);
            // A part that does not fit is dropped together with those after it, which keeps the
            // copy inside the buffer.
            if (n + len > sizeof line) break;
            std::memcpy(line + n, part, len);
            n += len;
        }
        if (g_crash_log_raw[0] != 0) {
            int fd = open(g_crash_log_raw, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ssize_t ignored = write(fd, line, n);
                (void)ignored;
                close(fd);
            }
        }
    }
    // With the default action back in place, the raised signal ends the process with its real
    // signal status, as a parent process or a core dump expects.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_terminate() {
    g_terminating.store(true);
    PanicInfo info;
    if (auto error = std::current_exception()) {
        info = describe_exception(error);
    } else {
        info.message = "terminate called without an active exception";
    }
    log_panic(installed_path(), info);
    // Without this reset, abort would enter on_fatal_signal first.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

void panic(std::string message, SourceLocation where) { throw Panic(std::move(message), where); }

std::string format_panic_line(int64_t unix_ms, const PanicInfo& info) {
    return std::to_string(unix_ms < 0 ? 0 : unix_ms) + " PANIC at " + location_text(info) + ": " +
           message_text(info) + "\n";
}

void log_panic(const std::filesystem::path& crash_log, const PanicInfo& info) {
    if (!crash_log.empty()) {
        std::string line = format_panic_line(unix_time_ms(), info);
        int fd = open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line.data(), line.size());
            (void)ignored;
            close(fd);
        }
    }
    // The sink gets the text without time stamp or newline, and gets it even when the path is
    // empty or the file cannot be opened.
    if (auto sink = g_sink.load()) {
        sink("PANIC at " + location_text(info) + ": " + message_text(info));
    }
}

PanicInfo describe_exception(std::exception_ptr error) {
    PanicInfo info;
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        info.location = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line_number());
        info.message = p.what();
    } catch (const std::exception& e) {
        info.message = e.what();
    } catch (const std::string& s) {
        info.message = s;
    } catch (const char* s) {
        // A null pointer leaves the message absent, as an unknown type does, and the log shows the
        // placeholder text.
        if (s) info.message = std::string(s);
    } catch (...) {
    }
    return info;
}

void install_panic_hook(const std::filesystem::path& crash_log) {
    {
        std::lock_guard lock(g_path_mutex);
        g_crash_log = crash_log;
        std::string raw = crash_log.string();
        // A path that does not fit with its NUL leaves the raw copy empty: fatal signals then
        // write no line, while log_panic still uses the full path.
        if (raw.size() < sizeof g_crash_log_raw) {
            std::memcpy(g_crash_log_raw, raw.c_str(), raw.size() + 1);
        } else {
            g_crash_log_raw[0] = 0;
        }
    }
    // Later calls end here, with the path replaced and the handlers left as they were.
    if (g_installed.exchange(true)) return;
    std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

void report_exception(std::exception_ptr error) {
    log_panic(installed_path(), describe_exception(error));
}

void set_panic_log_sink(PanicLogSink sink) { g_sink.store(sink); }

}  // namespace common
