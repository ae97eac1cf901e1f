#pragma once
// An exclusive lock on a folder shared by the processes of one user that
// write there (the program, meterctl): each writer re-reads what it changes
// under it, so none writes over what another has just saved. flock on the
// folder itself leaves no file behind. Separate opens exclude each other
// too, so threads of one process are serialised as well.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

namespace common {

// Ends the waits for a folder lock: once stopped (the end of the program),
// a wait under way ends at once and a later one asks once without waiting.
class LockStop {
public:
    void stop();
    bool stopped() const;
    // Sleeps `pause` at most; false once stopped.
    bool pause(std::chrono::steady_clock::duration pause) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

// How long a writer waits for another holder of the lock, and what cuts
// the wait short.
struct LockWaitPolicy {
    LockWaitPolicy(std::chrono::milliseconds bound = std::chrono::milliseconds(0), const LockStop* stop = nullptr)
        : bound(bound), stop(stop) {}
    std::chrono::milliseconds bound;
    const LockStop* stop;
};

class FolderLock {
public:
    // The lock, waiting for another holder to let it go as `wait` allows;
    // none when it is still held then. A folder that cannot be opened (one
    // the user may write but not read) or whose file system takes no flock
    // gives a lock that holds nothing: `held()` is false and `error()` says
    // why, and a caller that must exclude other writers refuses to write.
    static std::optional<FolderLock> acquire(const std::filesystem::path& folder, LockWaitPolicy wait);
    // Without waiting: none when another holder has it.
    static std::optional<FolderLock> try_acquire(const std::filesystem::path& folder) {
        return acquire(folder, LockWaitPolicy{});
    }

    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool held() const { return fd_ >= 0; }
    // The errno that kept the lock from being taken; 0 when it is held.
    int error() const { return error_; }

private:
    FolderLock(int fd, int error) : fd_(fd), error_(error) {}
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace common
