#pragma once
// Checks the layering of the source tree: each folder under src/ names the
// folders it may include in its CMakeLists.txt (meter_library(<folder> DEPS
// ...)), and those lists must not form a cycle, not even with a folder's
// nested layers (src/<a>/<b>/ with a CMakeLists.txt of its own) taken as one
// folder: a folder holds one level. No file includes itself around a circle of
// includes. Tests under
// tests/<folder>/ may include their folder and everything it depends on,
// directly or not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace layer_check {

struct LibraryCall {
    std::string folder;             // the first argument
    std::vector<std::string> deps;  // DEPS, in the order written
    int line = 0;                   // where the call starts
};

// The meter_library(...) call of a CMakeLists.txt text, or nothing when it
// has none. Comments are skipped; the call may span lines.
std::optional<LibraryCall> parse_library_call(std::string_view cmake_text);

// The first path element of a quoted include on this line ("capture" for
// `#include "capture/pcap_capturer.h"`), with the whole include text; nothing
// for other lines and for includes without a folder.
struct QuotedInclude {
    std::string include;
    std::string folder;
};
std::optional<QuotedInclude> parse_include_line(std::string_view line);

// Every problem found under `root`, one line each, in a stable order: the
// include violations by file and line, the dependency cycles, the folders
// spanning two levels, then the include circles. Empty when the layering
// holds.
std::vector<std::string> check_tree(const std::filesystem::path& root);

}  // namespace layer_check
