/*
 * Takes an exclusive flock on a folder by asking without blocking and pausing between tries. A
 * caller gets a held lock, an object with only an errno, or none when the wait ran out or was
 * stopped. Waiters share the stop flag under a mutex, and setting it wakes them.
 */
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace common {

void LockStop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool LockStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool LockStop::pause(std::chrono::steady_clock::duration pause) const {
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping as well, so a stop that came earlier is not missed.
    return !changed_.wait_for(lock, pause, [this] { return stopped_; });
}

std::optional<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, LockWaitPolicy wait) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderLock(-1, errno);
    // flock has no time-out: asked again without blocking, at growing
    // intervals, until the bound or the stop.
    const auto deadline = std::chrono::steady_clock::now() + wait.bound;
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
        // Comes after a try, so a bound of 0 or an earlier stop still asks once.
        if (now >= deadline || (wait.stop && wait.stop->stopped())) break;
        const auto step = std::min<std::chrono::steady_clock::duration>(pause, deadline - now);
        if (wait.stop) {
            if (!wait.stop->pause(step)) break;
        } else {
            std::this_thread::sleep_for(step);
        }
        // Pauses run 1, 2, 4, 8, 16 and then 20 ms, each cut to the time left.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::close(fd);
    return std::nullopt;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

}  // namespace common
