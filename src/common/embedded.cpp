/*
 * Finds a file's bytes by binary search in a table linked into the program, and lists the table's
 * paths. The views point into the table's own data, so nothing is copied.
 */
#include "common/embedded.h"

#include <algorithm>
#include <cstddef>

namespace common {

// Provided by the generated source: a table sorted by path.
struct EmbeddedEntry {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedEntry kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

std::optional<std::string_view> embedded_file(std::string_view path) {
    const EmbeddedEntry* begin = kEmbeddedFiles;
    const EmbeddedEntry* end = kEmbeddedFiles + kEmbeddedFileCount;
    auto it = std::lower_bound(begin, end, path,
                               [](const EmbeddedEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    // For an absent path lower_bound gives the next greater entry or the end, so the path found
    // must still be compared.
    if (it == end || std::string_view(it->path) != path) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(it->data), it->size);
}

std::vector<std::string_view> embedded_paths() {
    std::vector<std::string_view> out;
    out.reserve(kEmbeddedFileCount);
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) out.emplace_back(kEmbeddedFiles[i].path);
    return out;
}

}  // namespace common
