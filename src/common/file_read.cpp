/*
 * Reads a regular file whole into a string and refuses one above the given bound. The reader by
 * path opens the file and hands over to the reader by descriptor, which starts at the descriptor's
 * current position. The size from fstat only sets the first buffer; the loop goes on to the end of
 * the file.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {
namespace {

tl::unexpected<FileReadError> error_of(int error) {
    const auto kind = (error == ENOENT || error == ENOTDIR) ? FileReadError::Kind::Missing : FileReadError::Kind::Failed;
    return tl::unexpected(FileReadError{kind, std::strerror(error)});
}

}  // namespace

tl::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps a pipe without a writer from blocking here; it is then refused as not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return error_of(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_open_file_bounded(fd, max_bytes);
}

tl::expected<std::string, FileReadError> read_open_file_bounded(int fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return error_of(errno);
    if (!S_ISREG(info.st_mode)) return tl::unexpected(FileReadError{FileReadError::Kind::Failed, "not a regular file"});
    auto too_large = [&] {
        return tl::unexpected(
            FileReadError{FileReadError::Kind::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes"});
    };
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) return too_large();
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The size may change while reading: read to the end, within the bound.
    for (;;) {
        // A full buffer needs room for the read that reports the end: 100 bytes fill the buffer,
        // it grows to 4196, and the next read gives 0. Growth can pass the bound, hence the last
        // check on `filled`.
        if (filled == text.size()) {
            if (text.size() > max_bytes) return too_large();
            text.resize(text.size() + 4096);
        }
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_of(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) return too_large();
    text.resize(filled);
    return text;
}

}  // namespace common
