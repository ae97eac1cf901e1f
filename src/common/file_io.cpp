#include "common/file_io.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace common {

std::string error_text(int err) { return std::system_category().message(err); }

Status write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        if (n == 0) return fail(error_text(EIO));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_all(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    return write_all(fd, data, size, written);
}

}  // namespace common
