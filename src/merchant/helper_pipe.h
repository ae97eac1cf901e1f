#pragma once
// The two byte streams to the merchant helper program. This program is the
// server: it binds a pair of Unix stream sockets ("-in.sock": the helper
// reads, "-out.sock": the helper writes) in the single-instance guard's
// private folder before the helper starts, and accepts exactly the launched
// process as the one client of each. The child road (an elevated program
// starting the helper itself) uses socket pairs as the child's standard
// input and output, so both roads read and write the same way.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace merchant {

struct PipeError {
    enum class Kind { PermissionDenied, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string text;
};

template <typename T>
using PipeResult = tl::expected<T, PipeError>;

inline constexpr std::chrono::milliseconds kHelperAcceptLimit{20000};

// An errno as the program's error: the system's text and the number, as in
// "Connection refused (111)".
PipeError system_pipe_error(int error_number);

// One connected byte stream (a socket). Reading and writing block without a
// time limit; a peer that closed its end is an error, never a successful
// read of 0 bytes.
class HelperStream {
public:
    HelperStream() = default;
    explicit HelperStream(int fd) : fd_(fd) {}
    ~HelperStream();
    HelperStream(HelperStream&& other) noexcept;
    HelperStream& operator=(HelperStream&& other) noexcept;
    HelperStream(const HelperStream&) = delete;
    HelperStream& operator=(const HelperStream&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // At most `buffer.size()` bytes; 0 bytes asked reads nothing.
    PipeResult<size_t> read_some(std::span<uint8_t> buffer);
    PipeResult<void> read_exact(std::span<uint8_t> buffer);
    // Every byte, repeating short and interrupted writes.
    PipeResult<void> write_all(std::span<const uint8_t> bytes);
    // Ends this side's reading: a reader blocked on the stream returns.
    void shutdown_reading();

private:
    int fd_ = -1;
};

enum class PipeDirection {
    Outbound,  // this program writes, the helper reads ("-in")
    Inbound,   // the helper writes, this program reads ("-out")
};

// A listening socket bound to its path. The path is removed when the pipe is
// accepted, fails or is dropped.
class HelperPipe {
public:
    HelperPipe() = default;
    HelperPipe(int listen_fd, std::filesystem::path path, PipeDirection direction)
        : listen_fd_(listen_fd), path_(std::move(path)), direction_(direction) {}
    ~HelperPipe();
    HelperPipe(HelperPipe&& other) noexcept;
    HelperPipe& operator=(HelperPipe&& other) noexcept;
    HelperPipe(const HelperPipe&) = delete;
    HelperPipe& operator=(const HelperPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    PipeDirection direction() const { return direction_; }
    int listen_fd() const { return listen_fd_; }
    // Closes the listening socket and removes the path.
    void close();

private:
    int listen_fd_ = -1;
    std::filesystem::path path_;
    PipeDirection direction_ = PipeDirection::Inbound;
};

// "<folder>/movrix-merchant-<pid>-<hex>": <hex> is `random` (16 bytes, first
// byte most significant) as one lower-case number without leading zeros.
std::filesystem::path helper_pipe_base(const std::filesystem::path& folder, uint32_t own_pid,
                                       std::span<const uint8_t, 16> random);
// The same with 16 fresh bytes from getrandom; absent when it fails.
PipeResult<std::filesystem::path> new_helper_pipe_base(const std::filesystem::path& folder);
// The longest name a helper socket takes in its folder: a base with the
// largest pid and number, then "-out.sock". The folder's path, a slash and
// this must fit a socket address.
inline constexpr size_t kLongestHelperPipeName =
    std::char_traits<char>::length("movrix-merchant-4294967295-") + 32 + std::char_traits<char>::length("-out.sock");

// Binds and listens on `path` (mode 0600). An existing path is refused, never
// replaced.
PipeResult<HelperPipe> create_helper_pipe(const std::filesystem::path& path, PipeDirection direction);

// Waits until a client connects (one that connected before the call counts)
// and checks it: its pid must be `expected_pid` and its uid 0 or ours, else
// the connection is closed and the error is "unexpected helper pipe client".
// No client within `limit`: "helper pipe timeout". `still_waiting`, when
// given, is asked about every 100 ms and may end the wait with its error
// (the launched process has exited). The path is removed in every case.
PipeResult<HelperStream> accept_helper_pipe(HelperPipe& pipe, pid_t expected_pid,
                                            std::chrono::milliseconds limit = kHelperAcceptLimit,
                                            const std::function<std::optional<PipeError>()>& still_waiting = {});

}  // namespace merchant
