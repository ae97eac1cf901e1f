#include "logging/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/panic_hook.h"

namespace logging {
namespace {

std::atomic<uint8_t> g_console_level{static_cast<uint8_t>(Level::Warn)};
std::atomic<bool> g_debug_logging{false};
std::atomic<bool> g_trace[5] = {};
std::mutex g_console_mutex;

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

Level parse_level(const char* text) {
    std::string value = text ? text : "";
    if (value == "trace") return Level::Trace;
    if (value == "debug") return Level::Debug;
    if (value == "info") return Level::Info;
    if (value == "error") return Level::Error;
    return Level::Warn;
}

void panic_sink(std::string_view message) { write(Level::Error, "movrix_dps_lib", message); }

}  // namespace

void init_logging() {
    g_console_level.store(static_cast<uint8_t>(parse_level(std::getenv("SPDLOG_LEVEL"))));
    common::set_panic_log_sink(panic_sink);
}

bool debug_logging_active() { return g_debug_logging.load(std::memory_order_relaxed); }

bool trace_category_on(TraceCategory category) {
    return g_trace[static_cast<uint8_t>(category)].load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view) {
    return static_cast<uint8_t>(level) >= g_console_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (static_cast<uint8_t>(level) < g_console_level.load(std::memory_order_relaxed)) return;
    int64_t now = common::unix_time_ms();
    std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::lock_guard lock(g_console_mutex);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d %s %.*s - %.*s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(now % 1000), level_name(level), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace logging
