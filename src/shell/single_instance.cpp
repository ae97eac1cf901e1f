/*
 * Lets one instance hold a lock file and lets later starts wake it. acquire_single_instance
 * alternates between two attempts: the file lock, whose winner becomes the listener, and the
 * restore socket, over which the loser sends one byte. The lock alone decides who is first; the
 * socket file may be stale or not there yet, so a failed connect can be worth a retry. Both ends
 * compare the other's user id with their own. The winner's lock and channel live in an Instance,
 * and wait_restore_request serves the channel until shut_down.
 */
#include "shell/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app_config.h"
#include "logging/logger.h"

namespace shell {
namespace {

// The whole message is this one byte. No reply follows, so a successful send counts as the request
// made.
constexpr char kRestoreRequest = 'r';
// A later start may find the lock taken before the first instance listens,
// or the first instance ending: it keeps trying for this long.
constexpr int kConnectAttempts = 100;
// With 100 attempts the sleeps add up to 2 seconds before the start gives up.
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(20);

// Joins the failed step and the system's text: "connect" with errno 13 gives "connect: Permission
// denied (0x8007000D)".
std::string error_from_errno(std::string_view what, int error_number) {
    return fmt::format("{}: {}", what, instance_error_text(error_number));
}

bool is_private_folder_of_user(const std::filesystem::path& folder) {
    // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
    // points to a folder of this user.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

// instance_folder measures this name and acquire_single_instance builds the path from it, so the
// length check holds only while both use this function.
std::string restore_socket_name() { return fmt::format("{}.restore", app::kInstanceName); }

// A socket named `name_length` bytes in `folder` fits a socket address.
bool socket_fits(const std::filesystem::path& folder, size_t name_length) {
    // The 1 is the slash, and the strict comparison leaves a byte for the closing zero. With
    // Linux's 108-byte sun_path, "/run/user/1000" (14 bytes) takes names of up to 92 bytes: 14 + 1
    // + 92 = 107.
    return folder.native().size() + 1 + name_length < sizeof(sockaddr_un::sun_path);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return fail("restore socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Connects to the running instance and sends the restore request. False
// when nobody listens yet (or any more): worth another attempt.
Result<bool> send_restore_request(const std::filesystem::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return fail(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error_from_errno("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // Saved first, because close may overwrite errno.
        int error_number = errno;
        ::close(fd);
        // ENOENT means the socket file does not exist yet or is already removed; ECONNREFUSED
        // means the file is there but nobody listens on it.
        if (error_number == ENOENT || error_number == ECONNREFUSED) return false;
        return fail(error_from_errno("connect", error_number));
    }
    if (!peer_is_same_user(fd)) {
        ::close(fd);
        return fail("the restore socket belongs to another user");
    }
    ssize_t written;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, handled below, instead of a SIGPIPE that
        // would end this process.
        written = ::send(fd, &kRestoreRequest, 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    int error_number = errno;
    ::close(fd);
    if (written == 1) return true;
    // The running instance is ending: the next attempt may take the lock.
    if (error_number == EPIPE || error_number == ECONNRESET) return false;
    return fail(error_from_errno("send", error_number));
}

// Call only with the lock held: the unlink below would otherwise take away the socket of a live
// instance.
Result<std::shared_ptr<RestoreChannel>> listen_for_restore(const std::filesystem::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return fail(address.error());
    // Left behind by an instance that did not end cleanly; the lock says it is gone.
    ::unlink(socket_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error_from_errno("socket", errno));
    // The mode is narrowed before listen, so no connection is taken while the file still has its
    // wider default mode. A start that connects between bind and listen gets ECONNREFUSED and
    // tries again.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        int error_number = errno;
        ::close(fd);
        return fail(error_from_errno("restore socket", error_number));
    }
    return std::make_shared<RestoreChannel>(fd);
}

}  // namespace

RestoreChannel::~RestoreChannel() {
    if (fd_ >= 0) ::close(fd_);
}

bool RestoreChannel::wait_restore_request() {
    while (true) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An interrupted wait or a client that gave up early says nothing about the channel.
            // Other errors, such as the one after shut_down, end the wait.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return false;
        }
        if (!peer_is_same_user(client)) {
            LOG_WARN("app_recovery", "[APP_RECOVERY] restore request of another user refused");
            ::close(client);
            continue;
        }
        // A client that connects and never writes must not hold the listener.
        timeval limit{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        char request = 0;
        ssize_t got;
        do {
            got = ::recv(client, &request, 1, 0);
        } while (got < 0 && errno == EINTR);
        ::close(client);
        // After a second of silence recv fails with EAGAIN, which leaves the inner loop. That
        // client, like one that closed or sent another byte, is dropped and the wait goes on.
        if (got == 1 && request == kRestoreRequest) return true;
    }
}

// The descriptor stays open until the destructor, so its number cannot be reused while the
// listener thread is still inside accept4.
void RestoreChannel::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

Instance::~Instance() {
    ::unlink(socket_path_.c_str());
    // Were the lock released first, the next start could bind its own socket and the unlink would
    // then delete that one.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::filesystem::path> private_socket_folder(size_t longest_name) {
    // A relative or empty value is ignored; the folder must be named by an absolute path.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::filesystem::path folder(runtime);
        if (is_private_folder_of_user(folder) && socket_fits(folder, longest_name)) return folder;
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) temp = "/tmp";
    const std::string name = fmt::format("movrix-{}", ::getuid());
    std::filesystem::path folder = temp / name;
    // A long temporary folder leaves no room for the sockets' names.
    if (!socket_fits(folder, longest_name)) folder = std::filesystem::path("/tmp") / name;
    if (!socket_fits(folder, longest_name)) {
        return fail(fmt::format("no folder fits a socket named {} bytes long: {} is too long", longest_name,
                                (temp / name).string()));
    }
    // EEXIST is the usual case from the second run on; whose folder it is gets checked next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(error_from_errno(folder.string(), errno));
    }
    // Must come before the chmod, which would follow a symbolic link to its target.
    if (!is_private_folder_of_user(folder)) {
        return fail(folder.string() + " is not a folder of this user");
    }
    // An existing folder keeps whatever mode it had, since mkdir did not create it; this sets it
    // to 0700 in both cases.
    if (::chmod(folder.c_str(), 0700) != 0) return fail(error_from_errno(folder.string(), errno));
    return folder;
}

Result<std::filesystem::path> instance_folder() { return private_socket_folder(restore_socket_name().size()); }

Result<std::unique_ptr<Instance>> acquire_single_instance(const std::filesystem::path& folder) {
    std::string name(app::kInstanceName);
    std::filesystem::path lock_path = folder / (name + ".lock");
    std::filesystem::path socket_path = folder / restore_socket_name();

    // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep it
    // held after this process ends. The file itself stays on disk; only the flock on it counts.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(error_from_errno(lock_path.string(), errno));

    // The lock is tried first in each round, so a start that was waiting on an ending instance
    // takes its place as soon as the lock is free.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto channel = listen_for_restore(socket_path);
            if (!channel) {
                ::close(lock_fd);
                return fail(channel.error());
            }
            // The guard takes over the lock descriptor; the failing and the second-start paths
            // close it themselves.
            return std::make_unique<Instance>(lock_fd, socket_path, std::move(*channel));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int error_number = errno;
            ::close(lock_fd);
            return fail(error_from_errno("lock", error_number));
        }
        auto sent = send_restore_request(socket_path);
        if (!sent) {
            ::close(lock_fd);
            return fail(sent.error());
        }
        if (*sent) {
            ::close(lock_fd);
            return std::unique_ptr<Instance>();
        }
        std::this_thread::sleep_for(kConnectRetryDelay);
    }
    ::close(lock_fd);
    return fail("the running instance does not answer");
}

std::string instance_error_text(int error_number) {
    // Keeps the low 16 bits as four upper-case hex digits: 111 becomes 0x8007006F.
    std::string code = fmt::format("0x8007{:04X}", static_cast<unsigned>(error_number) & 0xFFFFu);
    char buffer[256];
    // This is the GNU form, which may return a fixed text and leave the buffer untouched, so only
    // the returned pointer is read.
    const char* text = ::strerror_r(error_number, buffer, sizeof(buffer));
    if (text == nullptr || *text == '\0' || std::string_view(text).starts_with("Unknown error")) return code;
    return fmt::format("{} ({})", text, code);
}

bool peer_is_same_user(int socket_fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // The kernel supplies these credentials, not the peer's own message. A failed query counts as
    // another user.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof(credentials) && credentials.uid == ::getuid();
}

}  // namespace shell
