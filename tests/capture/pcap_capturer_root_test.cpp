// Runs against the system's capture library; capturing needs root (or the
// capture capabilities).
#include "capture/pcap_capturer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "log_lines.h"

namespace capture {
namespace {

// Loads the installed libpcap for a test. ASSERT macros need a void function, so a failed load is
// recorded with EXPECT and null is returned; callers have to stop on null themselves before using
// the pointer.
std::shared_ptr<const CaptureLibrary> system_library() {
    auto library = load_capture_library();
    EXPECT_TRUE(library) << (library ? "" : library.error());
    return library ? *library : nullptr;
}

TEST(SystemCaptureLibrary, LoadsWithoutTheWindowsBufferCall) {
    // Created before the load so that the log line written during loading is among those
    // collected.
    testing::LogLines logs;
    auto library = system_library();
    ASSERT_TRUE(library);
    // pcap_setbuff belongs to the Windows capture libraries. Its absence leaves a null pointer
    // rather than failing the load, so code that wants to call it has to test the pointer first.
    EXPECT_EQ(library->pcap_setbuff, nullptr);
    auto lines = logs.matching("[CAPTURE_LIBRARY]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("wpcap_path=Some(\"/"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("version=Some(\"libpcap version"), std::string::npos) << lines[0];
    EXPECT_TRUE(load_wpcap_library());
}

TEST(SystemCaptureLibrary, ListsLoopbackFlagged) {
    auto library = system_library();
    ASSERT_TRUE(library);
    auto devices = list_capture_devices(*library);
    ASSERT_TRUE(devices) << devices.error();
    // Looked up by name because the position of the loopback in the system's listing is not fixed.
    // The check after it is fatal, as the iterator is dereferenced next.
    auto lo = std::find_if(devices->begin(), devices->end(), [](const CaptureDevice& d) { return d.name == "lo"; });
    ASSERT_NE(lo, devices->end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->has_addresses);
    EXPECT_TRUE(is_virtual_adapter(*lo));
}

TEST(SystemCaptureLibrary, OpensLoopbackWithHostTimeStamps) {
    auto library = system_library();
    ASSERT_TRUE(library);
    testing::LogLines logs;
    auto opened = open_capture_device(*library, "lo");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->synchronized);
    // The opened handle belongs to the test, and nothing else closes it here.
    library->pcap_close(opened->handle);
    auto lines = logs.matching("[CAPTURE_CLOCK]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[CAPTURE_CLOCK] device=\"lo\" timestamp=host synchronized=true precision=system-clock"),
              std::string::npos)
        << lines[0];
}

TEST(SystemCaptureLibrary, BadDeviceNamesFail) {
    auto library = system_library();
    ASSERT_TRUE(library);
    // The explicit length 4 keeps the bytes l, o, nul and x together. Built from a plain C string
    // the name would end at "lo" and open the real loopback. The nul is the third byte, hence
    // position 2 counted from zero.
    auto nul = open_capture_device(*library, std::string("lo\0x", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Invalid device name: nul byte found in provided data at position: 2");

    testing::LogLines logs;
    auto missing = open_capture_device(*library, "movrix-none0");
    ASSERT_FALSE(missing);
    // A search from the back limited to position 0 matches just a prefix, so the system's own
    // wording after the colon is left open.
    EXPECT_EQ(missing.error().rfind("pcap_open_live failed: ", 0), 0u) << missing.error();
    // A missing device gets through the create stage and is refused on activation, which sends the
    // open to its pcap_open_live fallback. That fails as well and supplies the returned error,
    // while this log line keeps the first reason.
    EXPECT_EQ(logs.matching("synchronized=false reason=activate status=").size(), 1u);
}

// The loopback opened as the capture loop opens it, non-blocking.
struct LoopbackCapture {
    // Shared ownership keeps the library loaded until the destructor has called pcap_close through
    // it, because members are destroyed after the destructor's body has run.
    std::shared_ptr<const CaptureLibrary> library;
    pcap_t* handle = nullptr;
    bool synchronized = false;
    int32_t link = 0;
    ~LoopbackCapture() {
        if (handle != nullptr) library->pcap_close(handle);
    }
};

// Fills its argument instead of returning a value, so that ASSERT macros can be used. A fatal
// failure leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to avoid going
// on with a null handle.
void open_loopback(LoopbackCapture& capture) {
    capture.library = system_library();
    ASSERT_TRUE(capture.library);
    auto opened = open_capture_device(*capture.library, "lo");
    ASSERT_TRUE(opened) << opened.error();
    // Stored before the remaining checks, so the destructor closes the handle even when one of
    // them returns early.
    capture.handle = opened->handle;
    capture.synchronized = opened->synchronized;
    char error[PCAP_ERRBUF_SIZE] = {};
    // Without non-blocking mode a read on a quiet interface could wait inside the library, and the
    // time limits in the polling loops would not be tested.
    ASSERT_EQ(capture.library->pcap_setnonblock(capture.handle, 1, error), 0) << error;
    capture.link = capture.library->pcap_datalink(capture.handle);
}

// A TCP connection over loopback: `client` connected to `server` on `port`.
struct LoopbackConnection {
    int listener = -1;
    int client = -1;
    int server = -1;
    uint16_t port = 0;
    // A descriptor stays -1 until its call has succeeded, so a connection that was set up halfway
    // closes just the sockets it has.
    ~LoopbackConnection() {
        for (int fd : {client, server, listener}) {
            if (fd >= 0) close(fd);
        }
    }
};

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then writes
// back into the same structure for the connect. The kernel finishes the handshake for a listening
// socket by itself, so one thread can connect first and accept afterwards.
void connect_loopback(LoopbackConnection& connection) {
    connection.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(connection.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(connection.listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(connection.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    connection.port = ntohs(address.sin_port);
    connection.client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(connection.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connection.server = accept(connection.listener, nullptr, nullptr);
    ASSERT_GE(connection.server, 0);
}

// A TCP exchange over loopback comes out of the capture as segments with
// the device, its SYN, its payload and a capture-clock reading.
TEST(SystemCaptureLibrary, ReadsLoopbackTcpSegments) {
    // The capture has to be open before the connection is made. In the other order the handshake
    // would be over already and the SYN could not be seen.
    LoopbackCapture capture;
    ASSERT_NO_FATAL_FAILURE(open_loopback(capture));
    LoopbackConnection connection;
    ASSERT_NO_FATAL_FAILURE(connect_loopback(connection));
    const uint16_t port = connection.port;
    const std::string message = "movrix loopback payload";
    ASSERT_EQ(send(connection.server, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));

    common::BoundedChannel<CapturedSegment> channel(4096);
    CaptureStats stats(CaptureDevice{"lo", "", true, true});
    bool saw_syn = false;
    std::optional<CapturedSegment> data;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!data && std::chrono::steady_clock::now() < give_up) {
        auto read = read_captured_packet(*capture.library, capture.handle, capture.synchronized, capture.link, "lo",
                                         stats, channel);
        ASSERT_TRUE(read) << read.error();
        while (auto segment = channel.try_receive()) {
            // No filter is set on this handle, so traffic of other programs on the loopback comes
            // through as well and is skipped by port.
            if (segment->src_port != port && segment->dst_port != port) continue;
            // The server's SYN-ACK carries the SYN flag too. Requiring the server's port as
            // destination accepts the client's SYN alone.
            if (segment->dst_port == port && (segment->flags & kTcpSyn)) saw_syn = true;
            std::string text(segment->payload.begin(), segment->payload.end());
            if (segment->src_port == port && text == message) data = std::move(segment);
        }
        // Sleeps when the read found no packet; while packets are waiting the loop goes straight
        // on to the next one.
        if (!*read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ASSERT_TRUE(data);
    EXPECT_TRUE(saw_syn);
    EXPECT_EQ(data->device, "lo");
    EXPECT_EQ(data->src_ip, capture::parse_ipv4("127.0.0.1"));
    EXPECT_EQ(data->dst_ip, capture::parse_ipv4("127.0.0.1"));
    EXPECT_TRUE(data->capture_clock_ms);
    EXPECT_LE(data->captured_at_ms, common::unix_time_ms());
    // Unequal counts are normal on an unfiltered handle, since a frame without a TCP segment
    // counts as seen but not as parsed.
    EXPECT_GE(stats.packets_seen.load(), stats.segments_parsed.load());
}

// A burst of small segments sent while nothing reads the handle (a stalled
// capture thread on a busy machine) is all still there afterwards.
TEST(SystemCaptureLibrary, KeepsABurstSentWhileNothingReads) {
    LoopbackCapture capture;
    ASSERT_NO_FATAL_FAILURE(open_loopback(capture));
    LoopbackConnection connection;
    ASSERT_NO_FATAL_FAILURE(connect_loopback(connection));
    const uint16_t port = connection.port;
    // Only this test's connection, whatever else runs on the loopback.
    auto filtered = apply_capture_filter(*capture.library, capture.handle, "tcp port " + std::to_string(port));
    ASSERT_TRUE(filtered) << filtered.error();
    const int one = 1;
    // Turns off Nagle's algorithm, which would hold back small writes while earlier data is
    // unacknowledged and merge them into fewer, larger segments.
    ASSERT_EQ(setsockopt(connection.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    // Keeps the receive window open; otherwise the sender could block once the socket buffers were
    // full. The thread ends when the shutdown further down makes recv return 0.
    std::thread drain([server = connection.server] {
        char sink[4096];
        while (recv(server, sink, sizeof sink, 0) > 0) {
        }
    });

    // Each send is one segment, and each draws an acknowledgement.
    constexpr int kSends = 2000;
    const std::string message(150, 'm');
    for (int i = 0; i < kSends; ++i) {
        // Leaves the loop instead of asserting, because a fatal assertion would return while the
        // drain thread is still joinable and std::thread's destructor would then terminate the
        // program. A shortfall shows up later as too few bytes.
        if (send(connection.client, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    common::BoundedChannel<CapturedSegment> channel(4096);
    CaptureStats stats(CaptureDevice{"lo", "", true, true});
    size_t bytes = 0;
    // 2000 sends of 150 bytes make 300,000 payload bytes.
    const size_t expected = kSends * message.size();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes < expected && std::chrono::steady_clock::now() < give_up) {
        auto read = read_captured_packet(*capture.library, capture.handle, capture.synchronized, capture.link, "lo",
                                         stats, channel);
        if (!read) break;
        while (auto segment = channel.try_receive()) {
            // Counts the client's direction by destination port.
            if (segment->dst_port == port) bytes += segment->payload.size();
        }
        if (!*read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pcap_stat counts{};
    // The counters are read while the handle is open, but the result is checked after the join,
    // for the same reason that the send loop does not assert.
    const int stats_rc = capture.library->pcap_stats(capture.handle, &counts);
    shutdown(connection.client, SHUT_RDWR);
    drain.join();

    EXPECT_EQ(bytes, expected);
    ASSERT_EQ(stats_rc, 0);
    EXPECT_EQ(counts.ps_drop, 0u);
}

// ---- capture threads in network namespaces ----
//
// The parent test builds two namespaces joined by a veth pair and runs the
// scenario below in a fresh process inside the first one, so that the
// capture sees exactly its loopback and its end of the pair. Nothing leaves
// the machine.

constexpr const char* kPeerVariable = "MOVRIX_CAPTURE_PEER_NETNS";
// The parent assigns these addresses with ip commands, and the scenario in the child process binds
// and connects to them, so both sides have to use the same constants.
constexpr const char* kCaptureAddress = "10.231.7.1";
constexpr const char* kPeerAddress = "10.231.7.2";
constexpr const char* kCaptureLink = "veth-cap";

// std::system returns a wait status, whose exit code has a meaning only after a normal exit, so
// that is tested first. The returned bool lets callers chain commands with && and stop at the
// first that fails.
bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Creates the veth pair from inside the capture namespace (or with `-n`).
std::string add_pair_commands(const std::string& capture_ns_option, const std::string& peer) {
    // The parent passes "-n" with the namespace name. The child is already inside that namespace
    // and passes an empty text, so its commands act where it runs.
    const std::string in_capture = "ip " + capture_ns_option + " ";
    return in_capture + "link add " + kCaptureLink + " type veth peer name veth-peer netns " + peer + " && " +
           in_capture + "addr add " + kCaptureAddress + "/24 dev " + kCaptureLink + " && " + in_capture +
           "link set " + kCaptureLink + " up && ip -n " + peer + " addr add " + kPeerAddress +
           "/24 dev veth-peer && ip -n " + peer + " link set veth-peer up";
}

// Owns two named network namespaces. The constructor just picks the names and create() makes them;
// the destructor tries to delete both, so a create() that stopped halfway is cleaned up too.
class NetworkNamespaces {
public:
    NetworkNamespaces() {
        std::random_device random;
        // The process id and a random number keep runs side by side, or leftovers of a killed run,
        // from meeting under one name.
        const std::string base = "movrix-cap-" + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
        capture = base + "-a";
        peer = base + "-b";
    }
    ~NetworkNamespaces() {
        // Removing a namespace removes its end of the pair, and with it the other end.
        std::system(("ip netns del " + capture + " 2>/dev/null").c_str());
        // Calls std::system directly because run() would record a test failure if the namespace
        // had not been created.
        std::system(("ip netns del " + peer + " 2>/dev/null").c_str());
    }
    // The destructor of a copy would delete the namespaces while the original still uses them.
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    bool create() {
        // Both namespaces must exist before the pair is added, since that command places one end
        // in the peer by name. The loopback of a new namespace starts down and has to be brought
        // up.
        return run("ip netns add " + capture) && run("ip netns add " + peer) &&
               run("ip -n " + capture + " link set lo up") && run("ip -n " + peer + " link set lo up") &&
               run(add_pair_commands("-n " + capture, peer));
    }

    std::string capture;
    std::string peer;
};

TEST(CaptureNamespaces, StartFilterAndRediscovery) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    NetworkNamespaces namespaces;
    ASSERT_TRUE(namespaces.create());

    char self[4096] = {};
    // readlink does not end the text with a nul, so the path is built later from the returned
    // length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string output = ::testing::TempDir() + "capture_netns_" + std::to_string(getpid()) + ".log";
    // Starts this same test program inside the capture namespace, limited to the child scenario so
    // that the parent test does not start itself again. The timeout ends a hanging child after 180
    // seconds, and the variable tells it the peer's name.
    const std::string command = "timeout 180 ip netns exec " + namespaces.capture + " env " + kPeerVariable + "=" +
                                namespaces.peer + " " + std::string(self, length) +
                                " --gtest_filter=CaptureNamespaceChild.* > " + output + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    std::remove(output.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
    // A skipped test also exits with status 0. The OK line proves that the scenario really ran.
    EXPECT_NE(text.str().find("[       OK ] CaptureNamespaceChild.Scenario"), std::string::npos) << text.str();
}

// Waits for a condition while the capture threads run; false at the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is looked at after the condition, so the condition is tried at least once
        // even with a limit of zero.
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// A TCP server in the peer namespace that reads until the client closes.
class PeerServer {
public:
    // setns moves just the calling thread into the other network namespace, so the server needs a
    // thread of its own while the test stays in the capture namespace. The promise hands the
    // chosen port back to the test.
    explicit PeerServer(const std::string& peer_namespace) {
        std::promise<uint16_t> bound;
        port_ = bound.get_future();
        thread_ = std::thread([peer_namespace, bound = std::move(bound)]() mutable {
            const int ns = open(("/var/run/netns/" + peer_namespace).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                // Port 0 is never the result of a successful bind, so it stands for a failed
                // setup. A value has to be set on this path too, or port() would throw for a
                // broken promise.
                bound.set_value(0);
                return;
            }
            close(ns);
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = address_of(kPeerAddress, 0);
            socklen_t size = sizeof address;
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                bound.set_value(0);
                close(listener);
                return;
            }
            // Published after listen has succeeded, so a client may connect as soon as it knows
            // the port.
            bound.set_value(ntohs(address.sin_port));
            const int connection = accept(listener, nullptr, nullptr);
            char buffer[4096];
            while (connection >= 0 && recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            if (connection >= 0) close(connection);
            close(listener);
        });
    }
    ~PeerServer() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the thread has published its port. A future gives up its value once, so this may
    // be called a single time per server.
    uint16_t port() { return port_.get(); }

private:
    std::future<uint16_t> port_;
    std::thread thread_;
};

TEST(CaptureNamespaceChild, Scenario) {
    const char* peer = std::getenv(kPeerVariable);
    if (peer == nullptr) GTEST_SKIP() << "runs inside the namespaces of CaptureNamespaces";
    testing::LogLines logs;
    auto channel = std::make_shared<SegmentChannel>(kSegmentChannelCapacity);
    auto detector = std::make_shared<CombatPortDetector>();
    PcapCapturer capturer(channel, detector);

    // Start: loopback at once, the veth end as a physical device later.
    start_capture(capturer);
    ASSERT_TRUE(capturer.running()->is_running());
    EXPECT_FALSE(capturer.startup_error()) << *capturer.startup_error();
    auto handles = capturer.stats_list()->snapshot();
    std::vector<std::string> names;
    for (const auto& handle : handles) names.push_back(handle->name);
    std::sort(names.begin(), names.end());
    // A fresh namespace holds just these two devices, so the exact list can be compared. Sorting
    // makes the check independent of the library's order, and the veth entry is picked by name
    // below for the same reason.
    ASSERT_EQ(names, (std::vector<std::string>{"lo", kCaptureLink}));
    EXPECT_EQ(logs.matching("Found 2 capture devices").size(), 1u);
    std::shared_ptr<CaptureStats> veth = handles[0]->name == kCaptureLink ? handles[0] : handles[1];

    // Seeing this text in the stats means that the worker has opened the veth and set its first
    // filter, so traffic sent from here on can be captured.
    const std::string all_tcp = build_port_filter(false, 0, kLinkEthernet);
    ASSERT_TRUE(wait_until([&] { return veth->filter_text.get() == all_tcp; }));
    EXPECT_EQ(logs.matching("Capture active on lo").size(), 1u);
    EXPECT_EQ(logs.matching(std::string("Starting capture on physical device: ") + kCaptureLink).size(), 1u);
    EXPECT_EQ(logs.matching(std::string("Capture active on ") + kCaptureLink).size(), 1u);

    // A slow exchange to the peer; halfway the game's socket is published.
    PeerServer server(peer);
    const uint16_t server_port = server.port();
    ASSERT_NE(server_port, 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in remote = address_of(kPeerAddress, server_port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &size), 0);
    const uint16_t client_port = ntohs(local.sin_port);

    // The key is seen from the capture side: its own address and port come first, then the peer's.
    const std::vector<SocketKey> owned = {SocketKey{static_cast<uint32_t>(getpid()), std::nullopt,
                                                    parse_ipv4(kCaptureAddress).value(), client_port,
                                                    parse_ipv4(kPeerAddress).value(), server_port}};
    const std::string socket_filter = build_socket_filter(owned, kLinkEthernet);
    std::string sent;
    // Forty messages of 13 bytes make 520 bytes. "message 0007;" is 8 characters of text with the
    // blank, 4 digits and the semicolon.
    for (int i = 0; i < 40; ++i) {
        char message[32];
        snprintf(message, sizeof message, "message %04d;", i);
        ASSERT_EQ(send(client, message, strlen(message), 0), static_cast<ssize_t>(strlen(message)));
        sent += message;
        // Sixteen messages have gone out when the sockets are published, and the other 24 follow
        // once the narrower filter is in place. Bytes lost in the switch of handles would leave a
        // gap in the stream checked below.
        if (i == 15) {
            detector->set_owned_sockets(owned);
            ASSERT_TRUE(wait_until([&] { return veth->filter_text.get() == socket_filter; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    shutdown(client, SHUT_WR);
    close(client);
    EXPECT_EQ(logs.matching("[CAPTURE_FILTER] device=\"veth-cap\" filter=" + socket_filter).size(), 1u);

    // Every byte the client sent arrives, in segments of the veth device.
    std::optional<uint32_t> first_seq;
    // Keyed by sequence number, so segments are joined in stream order and a repeated one replaces
    // its earlier copy.
    std::map<uint32_t, std::string> by_offset;
    // Keeps state between calls: it moves whatever has arrived into the map and then rebuilds the
    // stream from the start.
    auto received = [&] {
        while (auto segment = channel->try_receive()) {
            if (segment->device != kCaptureLink || segment->src_port != client_port) continue;
            // The SYN takes up one sequence number, so the first payload byte is numbered one
            // higher.
            if (segment->flags & kTcpSyn) first_seq = segment->seq + 1;
            if (!segment->payload.empty()) {
                by_offset[segment->seq] = std::string(segment->payload.begin(), segment->payload.end());
            }
        }
        if (!first_seq) return false;
        std::string stream;
        for (const auto& [seq, payload] : by_offset) {
            const uint32_t offset = seq - *first_seq;  // no wrap within 1 KiB of the start
            // A segment that starts beyond the bytes joined so far means a gap, so the answer is
            // "not yet".
            if (offset > stream.size()) return false;
            // Adds just the part that is new. With 26 bytes joined, a segment at offset 13 holding
            // 26 bytes ends at 39, and its last 13 bytes are appended.
            if (offset + payload.size() > stream.size()) stream += payload.substr(stream.size() - offset);
        }
        return stream == sent;
    };
    EXPECT_TRUE(wait_until(received, std::chrono::seconds(10)));
    EXPECT_EQ(veth->channel_drops.load(), 0u);

    // The device goes away and comes back: the rediscovery reopens it.
    ASSERT_TRUE(run(std::string("ip link del ") + kCaptureLink));
    // Deleting one end removes the pair, and the worker on it ends by itself without a stop
    // request.
    EXPECT_TRUE(wait_until([&] { return !veth->worker_active.load(); }));
    EXPECT_EQ(logs.matching(std::string("Capture stopped on ") + kCaptureLink).size(), 1u);
    ASSERT_TRUE(run(add_pair_commands("", peer)));
    // The collector still holds the line of the first open, so the second one marks the reopening.
    EXPECT_TRUE(wait_until(
        [&] { return logs.matching(std::string("Capture active on ") + kCaptureLink).size() >= 2u; },
        std::chrono::seconds(30)));
    // A scan can meet the device before it is up; it is then tried again.
    EXPECT_GE(logs.matching(std::string("[CAPTURE_REDISCOVERY] opening ") + kCaptureLink).size(), 1u);
    EXPECT_TRUE(veth->worker_active.load());
    // The reopened device goes on with its old stats entry, which is why the pointer taken at the
    // start is still the right one to check.
    EXPECT_EQ(capturer.stats_list()->snapshot().size(), 2u);

    stop_capture(capturer);
    // No waiting is needed here, because the workers have ended by the time stop_capture returns.
    for (const auto& handle : capturer.stats_list()->snapshot()) EXPECT_FALSE(handle->worker_active.load());
    EXPECT_EQ(logs.matching("Capture stopped on lo").size(), 1u);
    // The child's output goes to a file that the parent shows on failure, so the log printed here
    // becomes part of that report.
    if (HasFailure() || std::getenv("MOVRIX_SHOW_CAPTURE_LOG")) {
        for (const auto& line : logs.lines()) std::cout << line << "\n";
    }
}

}  // namespace
}  // namespace capture
