#pragma once
// An exclusive lock on a folder shared by the processes of one user that
// write there (the program, meterctl): each writer re-reads what it changes
// under it, so none writes over what another has just saved. flock on the
// folder itself leaves no file behind. Separate opens exclude each other
// too, so threads of one process are serialised as well.

#include <chrono>
#include <filesystem>
#include <optional>

namespace common {

class FolderLock {
public:
    // The lock, waiting at most `bound` for another holder to let it go;
    // none when it is still held then. A folder that cannot be opened (one
    // the user may write but not read) or whose file system takes no flock
    // gives a lock that holds nothing: `held()` is false and `error()` says
    // why, and a caller that must exclude other writers refuses to write.
    static std::optional<FolderLock> acquire(const std::filesystem::path& folder, std::chrono::milliseconds bound);
    // Without waiting: none when another holder has it.
    static std::optional<FolderLock> try_acquire(const std::filesystem::path& folder) {
        return acquire(folder, std::chrono::milliseconds(0));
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
