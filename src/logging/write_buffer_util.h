#pragma once
// The write buffer the debug log and the packet recording share: lines gather
// in memory and reach the file in few large writes.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/result.h"

namespace logging {

inline constexpr std::size_t kWriteBufferBytes = 8192;

// What could not be written stays buffered for the next attempt.
inline Status flush_write_buffer(int fd, std::string& buffer) {
    std::size_t written = 0;
    Status status = common::write_all(fd, buffer.data(), buffer.size(), written);
    buffer.erase(0, written);
    return status;
}

// Into the write buffer, writing the buffer out first when the data does not
// fit; data as large as the buffer goes straight to the file.
inline Status buffered_write(int fd, std::string& buffer, std::string_view data) {
    if (buffer.size() + data.size() > kWriteBufferBytes) {
        if (auto flushed = flush_write_buffer(fd, buffer); !flushed) return flushed;
    }
    if (data.size() >= kWriteBufferBytes) {
        std::size_t written = 0;
        return common::write_all(fd, data.data(), data.size(), written);
    }
    buffer.append(data);
    return {};
}

}  // namespace logging
