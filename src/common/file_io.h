#pragma once
// Small POSIX file helpers shared by every module that writes its own files.

#include <cstddef>
#include <string>

#include "common/result.h"

namespace common {

// The system's text for an errno value.
std::string error_text(int err);

// Writes the whole range, retrying on interruption; `written` tells how far
// it got when it fails.
Status write_all(int fd, const char* data, std::size_t size, std::size_t& written);
Status write_all(int fd, const char* data, std::size_t size);

}  // namespace common
