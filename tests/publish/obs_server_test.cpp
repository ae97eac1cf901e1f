// The streaming page server on real loopback sockets.
#include "publish/obs_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/embedded.h"
#include "publish/obs_source.h"

namespace publish {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "Host: 127.0.0.1:18747\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The caller owns the returned descriptor and must close it; -1 means the connection was not made,
// which the lifecycle test uses to see that the port is closed. The receive timeout keeps a read
// from hanging when the server neither answers nor closes.
int connect_to_page(int timeout_ms = 5000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500,000 µs.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kObsPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sent until it closed.
std::string read_all(int fd) {
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close; a negative result is an error, the receive timeout included.
        // An empty string alone therefore doesn't prove that the server closed, which is why some
        // tests also measure the time.
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// Sends the request text as it stands, so tests can pass malformed heads. A failed connection
// gives a marker and not an empty string, or it would look like a refusal without reply.
std::string exchange(std::string_view request) {
    int fd = connect_to_page();
    if (fd < 0) return "<no connection>";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// Builds a well-formed request with an accepted Host. Each extra header must bring its own CRLF,
// because the empty line that ends the head follows directly.
std::string get(std::string_view path, std::string_view extra_headers = "") {
    // Appended piecewise: g++ 12 misreports the chained form (-Warray-bounds).
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\n";
    request += kHost;
    request += extra_headers;
    request += "\r\n";
    return exchange(request);
}

// Every test gets a fresh state and its own server start. The port is fixed, so TearDown has to
// stop the server before the next test can listen on it.
class ObsServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(set_obs_source_enabled(obs, true)); }
    void TearDown() override { EXPECT_TRUE(set_obs_source_enabled(obs, false)); }
    ObsSourceState obs;
};

TEST_F(ObsServerTest, ExactAnswers) {
    // Nothing has been published yet, so the body is the initial empty object, two bytes long.
    EXPECT_EQ(get("/snapshot"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n{}");
    // 24 bytes of status line, two headers of 19 and the closing CRLF of 2.
    EXPECT_EQ(kNotFound.size(), 64u);
    // These carry an accepted Host, so they get past the origin and host rule and fail on the
    // request line: a query string, another method, a lower-case method, no version, unknown icon
    // names and a path with dots.
    for (const char* request : {
             "GET /snapshot?x=1 HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "HEAD /snapshot HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "get /snapshot HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "GET /snapshot\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "GET /icons/9.png HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "GET /icons/Boss.png HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
             "GET /../web/obs/index.html HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n",
         }) {
        EXPECT_EQ(exchange(request), kNotFound) << request;
    }

    obs.snapshot->replace(R"({"target":"큰 보스"})");
    const std::string body = R"({"target":"큰 보스"})";
    // Content-Length counts bytes, not characters: the Korean name takes 10 bytes in UTF-8 for its
    // 4 characters, which makes the body 23 bytes long.
    EXPECT_TRUE(get("/snapshot").ends_with("Content-Length: " + std::to_string(body.size()) +
                                           "\r\nCache-Control: no-store\r\nConnection: close\r\n"
                                           "X-Content-Type-Options: nosniff\r\n\r\n" + body));
    const auto page = get("/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_NE(page.find("<title>movrix DPS — OBS</title>"), std::string::npos);
    for (const char* icon : {"/icons/0.png", "/icons/8.png", "/icons/boss.png"}) {
        const auto answer = get(icon);
        const auto file = common::embedded_file(std::string("web/obs") + icon);
        // Must stop here when the icon isn't embedded, since the result is dereferenced below.
        ASSERT_TRUE(file) << icon;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")) << icon;
        EXPECT_TRUE(answer.ends_with(*file)) << icon;
    }
}

// A refused request is closed without a single byte, unlike an unknown path, which gets the 404.
TEST_F(ObsServerTest, ForeignOriginsAndHostsGetNoReply) {
    EXPECT_TRUE(get("/snapshot", "Origin: http://127.0.0.1:18747\r\n").starts_with("HTTP/1.1 200 OK"));
    // The header name matches in either case and the blanks around its value are trimmed.
    EXPECT_TRUE(get("/snapshot", "oRiGiN: http://127.0.0.1:18747  \r\n").starts_with("HTTP/1.1 200 OK"));
    // The origin's value is compared exactly, so an upper-case scheme is refused. So is localhost,
    // although it is accepted as a Host.
    for (const char* origin : {"HTTP://127.0.0.1:18747", "http://localhost:18747", "null", "http://evil.example"}) {
        EXPECT_EQ(get("/snapshot", std::string("Origin: ") + origin + "\r\n"), "") << origin;
    }
    // A site that rebinds its own name to 127.0.0.1 still sends its name.
    EXPECT_EQ(exchange("GET /snapshot HTTP/1.1\r\nHost: evil.example:18747\r\n\r\n"), "");
    EXPECT_EQ(exchange("GET /snapshot HTTP/1.1\r\n\r\n"), "");
    // One good Host line doesn't make up for a second, foreign one.
    EXPECT_EQ(exchange("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nHost: evil.example\r\n\r\n"), "");
    EXPECT_TRUE(exchange("GET /snapshot HTTP/1.1\r\nHost: LocalHost:18747\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// The Origin is compared whole, and only the head's lines count: a Host
// line after the empty line is the body's, not a header.
TEST(ObsRequestRule, ExactOriginAndHostFromTheHeadOnly) {
    struct Case {
        const char* request;
        bool allowed;
    };
    // The refused origins contain the right one with something before or after it, such as a port
    // with an extra digit, so a substring or prefix comparison would fail here. A Host is required
    // and must include the port, while Origin may be absent; an empty or repeated foreign Origin
    // is refused.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nhost:localhost:18747\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: http://127.0.0.1:18747\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nORIGIN:\thttp://127.0.0.1:18747 \t\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: 127.0.0.1:18747\n\n", true},
        // Head cut by the buffer bound: what arrived is the head.
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nX-Pad: aaaa", true},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: http://evil.example/http://127.0.0.1:18747\r\n\r\n",
         false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: xhttp://127.0.0.1:18747\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: http://127.0.0.1:187470\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: http://127.0.0.1:18747/\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin:\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nOrigin: http://127.0.0.1:18747\r\nOrigin: null\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1:18747\r\n\r\n", false},
        {"GET / HTTP/1.1\n\nHost: 127.0.0.1:18747\n\n", false},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.2:18747\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:18747.evil.example\r\n\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(obs_request_allowed(c.request), c.allowed) << c.request;
}

// Two refusals of the rule above, checked through the socket. The last request shows that the
// server still answers afterwards.
TEST_F(ObsServerTest, ForeignOriginAndABodyHostGetNoReply) {
    EXPECT_EQ(get("/snapshot", "Origin: http://evil.example/http://127.0.0.1:18747\r\n"), "");
    EXPECT_EQ(exchange("GET /snapshot HTTP/1.1\r\n\r\nHost: 127.0.0.1:18747\r\n\r\n"), "");
    EXPECT_TRUE(get("/snapshot").starts_with("HTTP/1.1 200 OK"));
}

// Clients that hold connections without completing a request: silent ones
// and ones that send a byte every 100 ms. Each one the server drops is
// replaced, so the pressure lasts until `stop`.
class HostileClients {
public:
    // One thread looks after all the silent sockets, and each dribbling client has a thread of its
    // own. The constructor returns after the first pass over the silent sockets and doesn't wait
    // for the dribbling ones.
    HostileClients(int silent, int dribbling) {
        threads_.emplace_back([this, silent] {
            // -1 marks a slot without a connection, so the first pass opens them all and a failed
            // connect is tried again on the next pass.
            std::vector<int> fds(static_cast<size_t>(silent), -1);
            while (!stop_) {
                for (int& fd : fds) {
                    char byte;
                    // Zero means the server closed its end. MSG_DONTWAIT makes recv return at once
                    // on a socket that is still open, so one quiet connection doesn't stall the
                    // pass.
                    if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                        ::close(fd);
                        fd = -1;
                    }
                    if (fd < 0) fd = connect_to_page();
                }
                opened_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (int fd : fds) ::close(fd);
        });
        for (int i = 0; i < dribbling; ++i) {
            threads_.emplace_back([this] {
                // 254 bytes without the empty line that ends a head. At one byte per 100 ms,
                // sending it would take about 25 seconds.
                const std::string request = "GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nX-Pad: " +
                                            std::string(200, 'a');
                while (!stop_) {
                    const int fd = connect_to_page();
                    // Checking stop_ before each byte lets the destructor finish after about one
                    // sleep and not after the whole request.
                    for (size_t at = 0; fd >= 0 && at < request.size() && !stop_; ++at) {
                        // MSG_NOSIGNAL turns a write to a closed connection into an error return;
                        // the SIGPIPE would otherwise end the test program.
                        if (::send(fd, &request[at], 1, MSG_NOSIGNAL) != 1) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    if (fd >= 0) ::close(fd);
                }
            });
        }
        while (!opened_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HostileClients() {
        // Must come before the joins, as the threads loop until they see it.
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    // Written by one thread and read by others, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::vector<std::thread> threads_;
};

TEST_F(ObsServerTest, IdleAndDribblingClientsDoNotDelayThePage) {
    // Destroyed at the end of the test body, so its threads are joined before TearDown stops the
    // server.
    HostileClients hostile(50, 10);
    // Gives the dribbling clients, which the constructor doesn't wait for, time to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The page's polling: one request at a time for about three seconds.
    for (int i = 0; i < 12; ++i) {
        const auto start = Clock::now();
        const std::string answer = get("/snapshot");
        const auto took = Clock::now() - start;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n{}")) << i << ": " << answer;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// More clients than the server holds at once: the rest wait in the backlog
// and every silent one is dropped within its deadline, so a later request
// is still answered.
TEST_F(ObsServerTest, ConnectionsBeyondTheCapWaitAndSilentOnesAreDropped) {
    std::vector<int> silent;
    // The kernel completes a connection waiting in the backlog, so connect succeeds here before
    // the server has accepted it.
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to_page();
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    const auto start = Clock::now();
    EXPECT_TRUE(get("/snapshot").ends_with("\r\n\r\n{}"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    for (int fd : silent) {
        EXPECT_EQ(read_all(fd), "");
        ::close(fd);
    }
    // Measured from the same start as the request above. A socket the server left open would hold
    // read_all() for its 5 second receive timeout and break this limit.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ObsServerTest, SlowAndSilentClientsAreDroppedAndOthersServed) {
    // Trickling one byte every 100 ms never completes within 500 ms.
    int slow = connect_to_page();
    ASSERT_GE(slow, 0);
    const auto start = Clock::now();
    std::string sent;
    bool closed = false;
    // About 70 bytes, so the whole text would need some 7 seconds; the loop gives up after 1.5. A
    // failed send means the server has already dropped the connection.
    for (char c : std::string("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:18747\r\nX-Pad: aaaaaaaaaaaaaaaa\r\n")) {
        if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Clock::now() - start > std::chrono::milliseconds(1500)) break;
    }
    EXPECT_EQ(read_all(slow), "");
    ::close(slow);
    // Well under the 5 second receive timeout, so the read above must have ended through the
    // server and not through the client's own limit.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    (void)closed;

    // A client that sends nothing and one that fills the whole buffer.
    int silent = connect_to_page();
    EXPECT_EQ(read_all(silent), "");
    ::close(silent);
    std::string full = "GET /snapshot HTTP/1.1\r\n";
    full += kHost;
    full += "X-Pad: ";
    // Pads the request to exactly 4096 bytes with no empty line at the end. It is still answered,
    // because a head cut by the buffer bound is judged by what arrived.
    full.append(4096 - full.size(), 'a');
    EXPECT_TRUE(exchange(full).starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(get("/snapshot").starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ObsServerTest, ClientResettingMidWriteLeavesTheServerRunning) {
    // Large enough that the reply is probably unfinished when the client, having read at most 100
    // bytes, resets the connection.
    std::string big(3'000'000, 'x');
    obs.snapshot->replace(big);
    for (int i = 0; i < 5; ++i) {
        int fd = connect_to_page();
        ASSERT_GE(fd, 0);
        std::string request = "GET /snapshot HTTP/1.1\r\n";
        request += kHost;
        request += "\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char some[100];
        (void)::recv(fd, some, sizeof some, 0);
        // Lingering switched on with a zero timeout makes close send a reset in place of the
        // normal shutdown.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);  // RST while the server is still writing
    }
    obs.snapshot->replace("{}");
    EXPECT_TRUE(get("/snapshot").ends_with("\r\n\r\n{}"));
}

// Each thread opens its own connection and counts a complete, correct answer; the comparison waits
// until all have been joined.
TEST_F(ObsServerTest, TwoHundredConcurrentRequestsAreAllAnswered) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
        clients.emplace_back([&answered] {
            if (get("/snapshot").ends_with("\r\n\r\n{}")) answered.fetch_add(1);
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 200);
}

TEST(ObsServerLifecycle, StartStopTwiceAndPortTaken) {
    // One state serves both rounds, which shows that a stopped server can be started again from
    // it.
    ObsSourceState obs;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(set_obs_source_enabled(obs, true));
        ASSERT_TRUE(set_obs_source_enabled(obs, true));  // already running
        EXPECT_TRUE(get("/snapshot").starts_with("HTTP/1.1 200 OK"));
        ASSERT_TRUE(set_obs_source_enabled(obs, false));
        ASSERT_TRUE(set_obs_source_enabled(obs, false));  // already stopped
        // The listener must be gone by the time the disabling call returns.
        EXPECT_EQ(connect_to_page(), -1);
    }

    // Another program listening on the port (its own address reuse does
    // not make the port shareable).
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections closed in the rounds above may still linger on the port, and without this option
    // they could make the bind below fail.
    const int reuse = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kObsPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto taken = set_obs_source_enabled(obs, true);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("OBS port 18747: ")) << taken.error();
    // A failed start must leave no server behind in the state.
    EXPECT_FALSE(obs.server);
    ::close(holder);
}

}  // namespace
}  // namespace publish
