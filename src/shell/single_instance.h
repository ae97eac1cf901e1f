#pragma once
// The single-instance guard: the first start holds an exclusive lock on a
// file in a folder only its user can reach and listens on a Unix socket
// beside it; a later start of the same user finds the lock taken, asks the
// running instance over that socket to show its window, and ends.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace shell {

// The listening end of the restore socket. Shared by the guard and the
// listener thread; closed when the last holder lets go.
class RestoreChannel {
public:
    explicit RestoreChannel(int listen_fd) : fd_(listen_fd) {}
    ~RestoreChannel();
    RestoreChannel(const RestoreChannel&) = delete;
    RestoreChannel& operator=(const RestoreChannel&) = delete;

    // Waits without limit for the next restore request from a process of
    // this user; requests of other users are refused and waited past.
    // False when waiting fails (the channel was shut down).
    bool wait_restore_request();

    // Wakes a waiting listener; every later wait fails.
    void shut_down();

private:
    int fd_;
};

// Held by the first instance for the whole life of the process.
class Instance {
public:
    Instance(int lock_fd, std::filesystem::path socket_path, std::shared_ptr<RestoreChannel> restore)
        : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), restore_(std::move(restore)) {}
    // Removes the socket while the lock is still held, then releases the lock.
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::shared_ptr<RestoreChannel>& restore_channel() const { return restore_; }

private:
    int lock_fd_;
    std::filesystem::path socket_path_;
    std::shared_ptr<RestoreChannel> restore_;
};

// A folder only this user reaches, for sockets whose names run up to
// `longest_name` bytes: "$XDG_RUNTIME_DIR" when it is a folder of this user,
// else a per-user folder "movrix-<uid>" under the temporary folder (created
// 0700; refused when it is a symbolic link or belongs to someone else). A
// folder too long for such a socket's path to fit a socket address is
// passed over, the temporary folder for "/tmp".
Result<std::filesystem::path> private_socket_folder(size_t longest_name);

// The guard's folder: the private socket folder for the restore socket.
Result<std::filesystem::path> instance_folder();

// Sets up the guard in `folder`. First start: the guard. A later start of
// the same user: the running instance has been asked to restore its window
// and the answer is null. An error text when neither could be done.
Result<std::unique_ptr<Instance>> acquire_single_instance(const std::filesystem::path& folder);

// The system's text for an errno value, a blank and the code in the form
// "(0x8007XXXX)"; the code alone when the system has no text for it.
std::string instance_error_text(int error_number);

// True when the process at the other end of a connected Unix socket runs
// under this process's user id.
bool peer_is_same_user(int socket_fd);

}  // namespace shell
