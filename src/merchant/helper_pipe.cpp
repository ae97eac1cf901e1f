/*
 * Carries bytes between this program and the helper over Unix stream sockets, each descriptor
 * owned by one move-only object. new_helper_pipe_base picks a fresh name, create_helper_pipe
 * listens on a path, and accept_helper_pipe waits for the client, checks who it is and returns the
 * connected HelperStream. A HelperPipe serves a single accept, because its listener and path are
 * gone afterwards whatever the outcome. A moved-from object holds descriptor -1, which keeps a
 * descriptor from being closed twice.
 */
#include "merchant/helper_pipe.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "merchant/pipe_util.h"

namespace merchant {

PipeError system_pipe_error(int error_number) {
    return {PipeError::Kind::Other, fmt::format("{} ({})", std::strerror(error_number), error_number)};
}

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

HelperStream::~HelperStream() { close_fd(fd_); }

HelperStream::HelperStream(HelperStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HelperStream& HelperStream::operator=(HelperStream&& other) noexcept {
    // Without this test a self-assignment would close the live descriptor and keep -1.
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PipeResult<size_t> HelperStream::read_some(std::span<uint8_t> buffer) {
    // Answered before recv, because a recv result of 0 is taken below as the peer's end and
    // becomes EPIPE.
    if (buffer.empty()) return size_t{0};
    while (true) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return failure(EPIPE);
        if (errno != EINTR) return failure(errno);
    }
}

// A stream may deliver 4 requested bytes as 1 and then 3, so the span shrinks until it is empty.
// On an error the caller is not told how many bytes had arrived, so reading cannot be resumed in
// step.
PipeResult<void> HelperStream::read_exact(std::span<uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = read_some(buffer);
        if (!n) return tl::unexpected(n.error());
        buffer = buffer.subspan(*n);
    }
    return {};
}

PipeResult<void> HelperStream::write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; the SIGPIPE raised
        // otherwise would end the program by default.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) return failure(PipeError::Kind::Other, "write zero");
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

// The descriptor stays open and owned, so a thread blocked in recv wakes with an end of stream and
// no other file can take over its number meanwhile.
void HelperStream::shutdown_reading() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

HelperPipe::~HelperPipe() { close(); }

HelperPipe::HelperPipe(HelperPipe&& other) noexcept
    : listen_fd_(other.listen_fd_), path_(std::move(other.path_)), direction_(other.direction_) {
    other.listen_fd_ = -1;
    other.path_.clear();
}

HelperPipe& HelperPipe::operator=(HelperPipe&& other) noexcept {
    if (this != &other) {
        close();
        listen_fd_ = other.listen_fd_;
        path_ = std::move(other.path_);
        direction_ = other.direction_;
        other.listen_fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

// A second call finds -1 and unlinks nothing, so a path bound again by a later pipe is left alone.
void HelperPipe::close() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        // Only the path this pipe bound is removed.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    path_.clear();
}

std::filesystem::path helper_pipe_base(const std::filesystem::path& folder, uint32_t own_pid,
                                       std::span<const uint8_t, 16> random) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : random) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0F]);
    }
    // Bytes ending in 0a 1f after zeros give "a1f"; sixteen zero bytes give "0", as a number needs
    // one digit.
    const size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return folder / fmt::format("movrix-merchant-{}-{}", own_pid, hex);
}

PipeResult<std::filesystem::path> new_helper_pipe_base(const std::filesystem::path& folder) {
    uint8_t random[16];
    size_t filled = 0;
    while (filled < sizeof(random)) {
        const ssize_t n = ::getrandom(random + filled, sizeof(random) - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(errno);
        filled += static_cast<size_t>(n);
    }
    return helper_pipe_base(folder, static_cast<uint32_t>(::getpid()), std::span<const uint8_t, 16>(random));
}

PipeResult<HelperPipe> create_helper_pipe(const std::filesystem::path& path, PipeDirection direction) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // One byte stays free for the terminating zero, which the zeroed address already holds:
    // Linux's 108 bytes take 107 characters.
    if (text.size() >= sizeof(address.sun_path)) return failure(ENAMETOOLONG);
    std::memcpy(address.sun_path, text.data(), text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(errno);
    // Mode 0600 from the start: the socket file never exists with looser bits.
    if (::fchmod(fd, 0600) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failure(error);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(error);
    }
    // From here the pipe owns the descriptor and the bound path, so its destructor cleans up both
    // on failure. The earlier exits close only the descriptor: after a failed bind the path may
    // belong to another socket.
    HelperPipe pipe(fd, path, direction);
    // listen comes last, so no client can connect before the file's mode is set.
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) return failure(errno);
    return pipe;
}

PipeResult<HelperStream> accept_helper_pipe(HelperPipe& pipe, pid_t expected_pid, std::chrono::milliseconds limit,
                                            const std::function<std::optional<PipeError>()>& still_waiting) {
    // Runs on every return, success included. The accepted stream has its own descriptor and
    // outlives the listener.
    struct RemovePath {
        HelperPipe& pipe;
        ~RemovePath() { pipe.close(); }
    } remove{pipe};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Rounded up, so a remainder below one millisecond still polls for 1 ms instead of
        // counting as a timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failure(PipeError::Kind::TimedOut, "helper pipe timeout");
        pollfd waiting{pipe.listen_fd(), POLLIN, 0};
        // With a callback and 250 ms left, the polls last about 100, 100 and 50 ms. Without one, a
        // single poll covers all the time left.
        const int slice = static_cast<int>(std::min<int64_t>(left.count(), still_waiting ? 100 : left.count()));
        const int ready = ::poll(&waiting, 1, slice);
        if (ready < 0 && errno != EINTR) return failure(errno);
        if (ready > 0) break;
        // Reached after an empty slice or an interrupted poll; a waiting client has already left
        // the loop, so a connection wins over the callback's error.
        if (still_waiting) {
            if (auto error = still_waiting()) return tl::unexpected(std::move(*error));
        }
    }
    HelperStream stream(::accept4(pipe.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!stream.valid()) return failure(errno);
    // For a stream socket these are the credentials recorded when the peer connected. A refusal
    // below destroys `stream`, which closes the connection.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return failure(errno);
    if (peer.pid != expected_pid || (peer.uid != 0 && peer.uid != ::getuid())) {
        return failure(PipeError::Kind::PermissionDenied, "unexpected helper pipe client");
    }
    // One direction per socket, as each pipe carries one.
    ::shutdown(stream.fd(), pipe.direction() == PipeDirection::Outbound ? SHUT_RD : SHUT_WR);
    return stream;
}

}  // namespace merchant
