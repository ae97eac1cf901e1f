#pragma once
// Reading processes through the /proc file system. The parsers work on text
// so they can be checked without a live /proc; the readers take the /proc
// root as a parameter so tests can point them at a fixture tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

inline constexpr std::string_view kProcRoot = "/proc";

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01: process start
// times are kept in that unit so they compare with the rest of the capture.
inline constexpr uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000ULL;

// Longest image name or title kept, in UTF-16 code units (the buffers the
// names were sized for).
inline constexpr size_t kMaxImageNameUnits = 260;

// The last path element of argv[0] (the text before the first NUL), split on
// both '/' and '\\' since programs run through Wine carry Windows paths there.
// Empty when argv[0] is empty or ends in a separator.
std::string image_name_from_cmdline(std::string_view cmdline);

// /proc/<pid>/comm without its line end.
std::string image_name_from_comm(std::string_view comm);

// Field 22 (start time in clock ticks after boot) of /proc/<pid>/stat. The
// command name in field 2 may hold blanks and parentheses, so fields are
// counted from the last ')'.
std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat);

// The "btime" line of /proc/stat: boot time in seconds since 1970.
std::optional<uint64_t> parse_boot_time(std::string_view proc_stat);

// Start time in 100 ns units since 1601 from the boot time and the start
// ticks; absent on a zero tick rate or overflow.
std::optional<uint64_t> start_filetime(uint64_t boot_time_s, uint64_t start_ticks, uint64_t ticks_per_second);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view text);

// Cuts valid UTF-8 text to at most `max_units` UTF-16 code units, never
// inside a character.
std::string truncate_utf16_units(std::string_view text, size_t max_units);

// ASCII letters lower-cased; other bytes left alone.
std::string ascii_lower(std::string_view text);

// Reads a whole /proc file (at most `limit` bytes). The error text holds the
// path and the system's reason; `missing` tells a vanished file or process.
struct ProcReadError {
    std::string text;
    bool missing = false;
};
// With `stop_at_nul`, reading ends after the chunk that holds the first NUL.
tl::expected<std::string, ProcReadError> read_proc_file(const std::string& path, size_t limit = 64u << 20,
                                                        bool stop_at_nul = false);

// Process ids under the root in ascending order; an error when the root
// cannot be listed.
Result<std::vector<uint32_t>> list_process_ids(const std::string& proc_root = std::string(kProcRoot));

// The image name of a process as the rest of the program sees it: argv[0]'s
// last path element, else the comm name; valid UTF-8, at most 260 UTF-16
// units. Absent when neither can be read or both are empty.
std::optional<std::string> process_image_name(uint32_t pid, const std::string& proc_root = std::string(kProcRoot));

// Start time of a process in 100 ns units since 1601; absent when its stat
// or the boot time cannot be read.
std::optional<uint64_t> process_start_filetime(uint32_t pid, const std::string& proc_root = std::string(kProcRoot));

}  // namespace platform
