#pragma once
// The logging facade every module uses. Call sites name their module as the
// target ("capture::stream_processor"); the gate is checked before the
// message is formatted, so a filtered-out line costs a couple of loads.

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace logging {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

enum class TraceCategory : uint8_t { Npc = 0, Boss = 1, Damage = 2, Packets = 3, Network = 4 };

// Installs the console and debug-file layers; level filter from the
// environment (default "warn"). Safe to call once at start.
void init_logging();

// Switches read without locks before costly diagnostics are built.
bool debug_logging_active();
bool trace_category_on(TraceCategory category);

// True when a line of this level and target would reach any output.
bool enabled(Level level, std::string_view target);

// Writes one line to every output that accepts it.
void write(Level level, std::string_view target, std::string_view message);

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
