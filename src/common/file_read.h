#pragma once
// Reading small files whole, with a size bound.

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace common {

struct FileReadError {
    enum class Kind { Missing, TooLarge, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // "No such file or directory", "larger than 1048576 bytes", ...
};

// The whole file when it is a regular file of at most `max_bytes` bytes.
tl::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a file already open; the descriptor stays open.
tl::expected<std::string, FileReadError> read_open_file_bounded(int fd, std::size_t max_bytes);

}  // namespace common
