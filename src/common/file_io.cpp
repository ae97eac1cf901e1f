#include "common/file_io.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/clock.h"

namespace common {

std::string error_text(int err) { return std::system_category().message(err); }

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    auto kept = path;
    kept += ".corrupt-" + std::to_string(unix_time_ms());
    int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE);
    // Some file systems cannot refuse to replace; a name with the current
    // millisecond is all but unique there.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(path.c_str(), kept.c_str());
    if (result != 0) return fail(error_text(errno));
    return kept;
}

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

Status replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
    std::string temp = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return fail(error_text(errno));
    const auto abandon = [&](int err, bool close_fd) -> Status {
        if (close_fd) ::close(fd);
        ::unlink(temp.c_str());
        return fail(error_text(err));
    };
    if (auto written = write_all(fd, text.data(), text.size()); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(written.error());
    }
    if (::fsync(fd) != 0) return abandon(errno, true);
    if (::close(fd) != 0) return abandon(errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno, false);
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace common
