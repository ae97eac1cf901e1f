#pragma once
// The panic log: one line in "crash.log" for every fatal internal error,
// whether the process survives it (a caught decoder failure) or not.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

// Where a panic was raised. Built from the compiler builtins rather than
// SourceLocation, which the clang used for fuzzing cannot evaluate in a
// default argument.
struct SourceLocation {
    const char* file = "";
    unsigned line = 0;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return SourceLocation{file, line};
    }
    constexpr const char* file_name() const { return file; }
    constexpr unsigned line_number() const { return line; }
};

// A fatal internal error that remembers where it was raised.
class Panic : public std::runtime_error {
public:
    Panic(std::string message, SourceLocation where)
        : std::runtime_error(std::move(message)), where_(where) {}
    const SourceLocation& where() const { return where_; }

private:
    SourceLocation where_;
};

[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

struct PanicInfo {
    std::optional<std::string> location;  // "file:line"
    std::optional<std::string> message;   // absent: not a text payload
};

// "<ms> PANIC at <location>: <message>\n"
std::string format_panic_line(int64_t unix_ms, const PanicInfo& info);

// Appends the line to `crash_log` (failures are silent), then logs
// "PANIC at <location>: <message>" at error level through the log sink.
void log_panic(const std::filesystem::path& crash_log, const PanicInfo& info);

// What an escaped exception says about itself.
PanicInfo describe_exception(std::exception_ptr error);

// The process-wide hook: remembers the crash-log path, installs a terminate
// handler and handlers for fatal signals. Calling it again changes the path.
void install_panic_hook(const std::filesystem::path& crash_log);

// Records a failure through the installed hook (log line only when none is
// installed). Used where a failure is caught and survived.
void report_exception(std::exception_ptr error);

// The logging layer plugs in here so that this module needs no logger.
using PanicLogSink = void (*)(std::string_view message);
void set_panic_log_sink(PanicLogSink sink);

}  // namespace common
