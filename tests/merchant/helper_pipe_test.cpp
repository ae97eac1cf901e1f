/*
 * Tests the Unix sockets that join the program to its helper: their names, their creation, the
 * wait for one expected process, and reading and writing on the accepted stream. The tests play
 * the helper with connect_to or a forked child, then hand the listening pipe and a process id to
 * accept_helper_pipe, which yields a stream or a PipeError with a kind and a text. After each
 * outcome the folder must be empty, since the socket file is removed on success, refusal, timeout
 * and cancellation alike.
 */
#include "merchant/helper_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "test_folder.h"

namespace merchant {
namespace {

using merchant_test::TestFolder;

// Returns a descriptor the caller must close, or -1. A stream connect succeeds once the socket is
// listening, so this does not wait for the other side to accept. The address is zeroed and at most
// size - 1 bytes are copied, so the path stays terminated.
int connect_to(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Counts direct entries only; the empty braces make the default iterator, which marks the end.
size_t entries(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(HelperPipe, BaseNamesAreHexNumbersWithoutLeadingZeros) {
    std::array<uint8_t, 16> bytes{};
    EXPECT_EQ(helper_pipe_base("/run/x", 42, bytes).string(), "/run/x/movrix-merchant-42-0");
    // The 16 bytes are read as one number, highest byte first: 0x0A then 0xBC gives "abc". Zeros
    // are dropped from the front of the whole number, not from each byte.
    bytes[14] = 0x0A;
    bytes[15] = 0xBC;
    EXPECT_EQ(helper_pipe_base("/run/x", 42, bytes).string(), "/run/x/movrix-merchant-42-abc");
    bytes.fill(0xFF);
    EXPECT_EQ(helper_pipe_base("/f", 1, bytes).filename().string(), "movrix-merchant-1-" + std::string(32, 'f'));
    // The folder chosen for the sockets leaves room for the longest name.
    EXPECT_EQ(helper_pipe_base("/f", UINT32_MAX, bytes).filename().string().size() + std::strlen("-out.sock"),
              kLongestHelperPipeName);
    const auto a = new_helper_pipe_base("/f");
    const auto b = new_helper_pipe_base("/f");
    ASSERT_TRUE(a && b);
    // Folder and process id are the same for both, so the names can differ only in their last
    // part.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->filename().string().rfind("movrix-merchant-" + std::to_string(::getpid()) + "-", 0), 0u);
}

TEST(HelperPipe, EarlyClientIsAcceptedAndBytesFlowBothWays) {
    TestFolder folder;
    const auto base = folder.path() / "movrix-merchant-1-ab";
    // Outbound and Inbound are seen from the program: it writes to "-in.sock", which the helper
    // reads, and reads from "-out.sock".
    auto in = create_helper_pipe(base.string() + "-in.sock", PipeDirection::Outbound);
    auto out = create_helper_pipe(base.string() + "-out.sock", PipeDirection::Inbound);
    ASSERT_TRUE(in && out);
    struct stat info {};
    ASSERT_EQ(::stat(in->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The path is taken: a second bind on it is refused and leaves it alone.
    EXPECT_FALSE(create_helper_pipe(in->path(), PipeDirection::Outbound));
    EXPECT_TRUE(std::filesystem::exists(in->path()));

    // The client connects before the program starts accepting.
    const int helper_in = connect_to(in->path());
    const int helper_out = connect_to(out->path());
    ASSERT_GE(helper_in, 0);
    ASSERT_GE(helper_out, 0);
    auto writer = accept_helper_pipe(*in, ::getpid());
    auto reader = accept_helper_pipe(*out, ::getpid());
    ASSERT_TRUE(writer) << writer.error().text;
    ASSERT_TRUE(reader) << reader.error().text;
    // Both socket files are already gone, while the accepted connections go on working without
    // them.
    EXPECT_EQ(entries(folder.path()), 0u);

    const uint8_t line[] = {'{', '}', '\n'};
    ASSERT_TRUE(writer->write_all(line));
    char got[3] = {};
    ASSERT_EQ(::read(helper_in, got, 3), 3);
    ASSERT_EQ(::write(helper_out, "abcd", 4), 4);
    std::array<uint8_t, 4> message{};
    ASSERT_TRUE(reader->read_exact(message));
    EXPECT_EQ(message[3], 'd');
    // No data is waiting, so this also shows that an empty buffer returns at once instead of
    // blocking.
    EXPECT_TRUE(reader->read_some({}).value() == 0);

    // A closed peer is an error, never a read of 0 bytes; a write to it fails
    // without killing the process.
    ::close(helper_out);
    ::close(helper_in);
    EXPECT_FALSE(reader->read_exact(message));
    std::vector<uint8_t> big(1 << 20, 'x');
    EXPECT_FALSE(writer->write_all(big));
}

TEST(HelperPipe, ClientOfAnotherProcessIsRefusedAndClosed) {
    TestFolder folder;
    auto pipe = create_helper_pipe(folder.path() / "p-out.sock", PipeDirection::Inbound);
    ASSERT_TRUE(pipe);
    // The pipe is created before the fork, so the child can connect without waiting for it to
    // appear.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = connect_to(folder.path() / "p-out.sock");
        char byte = 0;
        // The program closes a refused client: the read sees the end.
        const ssize_t n = fd >= 0 ? ::read(fd, &byte, 1) : -2;
        ::_exit(n == 0 ? 0 : 1);
    }
    // The forked client is not the expected process (we expect ourselves).
    const auto accepted = accept_helper_pipe(*pipe, ::getpid());
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind, PipeError::Kind::PermissionDenied);
    EXPECT_EQ(accepted.error().text, "unexpected helper pipe client");
    int status = 0;
    // Reaps the child and takes its verdict: status 0 means that it connected and its read then
    // saw the end of the stream.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(entries(folder.path()), 0u);
}

TEST(HelperPipe, NoClientTimesOutOrEndsByTheWaitCheck) {
    TestFolder folder;
    auto pipe = create_helper_pipe(folder.path() / "t-in.sock", PipeDirection::Outbound);
    ASSERT_TRUE(pipe);
    const auto started = std::chrono::steady_clock::now();
    const auto timed_out = accept_helper_pipe(*pipe, ::getpid(), std::chrono::milliseconds(150));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, PipeError::Kind::TimedOut);
    EXPECT_EQ(timed_out.error().text, "helper pipe timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(entries(folder.path()), 0u);

    auto second = create_helper_pipe(folder.path() / "u-in.sock", PipeDirection::Outbound);
    ASSERT_TRUE(second);
    // The wait check is asked again and again: nullopt means keep waiting, and an error ends the
    // wait and is returned as it stands. Here the third call ends it, long before the 20 seconds
    // are up.
    int asked = 0;
    const auto ended =
        accept_helper_pipe(*second, ::getpid(), std::chrono::seconds(20), [&]() -> std::optional<PipeError> {
            if (++asked < 3) return std::nullopt;
            return PipeError{PipeError::Kind::PermissionDenied, "elevation cancelled"};
        });
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "elevation cancelled");
    EXPECT_EQ(entries(folder.path()), 0u);
}

TEST(HelperPipe, ShuttingDownReadingWakesABlockedReader) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HelperStream stream(pair[0]);
    std::thread reader([&] {
        std::array<uint8_t, 4> buffer{};
        EXPECT_FALSE(stream.read_exact(buffer));
    });
    // Gives the reader time to block in its read. If the shutdown came first the test would still
    // pass, but no blocked read would have been woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream.shutdown_reading();
    // The thread uses the stream by reference, so it must be joined before the stream goes out of
    // scope.
    reader.join();
    ::close(pair[1]);
}

}  // namespace
}  // namespace merchant
