#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace common {

std::optional<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, std::chrono::milliseconds bound) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderLock(-1, errno);
    // flock has no time-out: asked again without blocking, at growing
    // intervals, until the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd, 0);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // No flock on this file system: nothing is held.
            const int error = errno;
            ::close(fd);
            return FolderLock(-1, error);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::close(fd);
    return std::nullopt;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

}  // namespace common
