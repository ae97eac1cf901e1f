// Runs against the system's capture library; capturing needs root (or the
// capture capabilities).
#include "capture/pcap_capturer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "log_lines.h"

namespace capture {
namespace {

std::shared_ptr<const CaptureLibrary> system_library() {
    auto library = load_capture_library();
    EXPECT_TRUE(library) << (library ? "" : library.error());
    return library ? *library : nullptr;
}

TEST(SystemCaptureLibrary, LoadsWithoutTheWindowsBufferCall) {
    testing::LogLines logs;
    auto library = system_library();
    ASSERT_TRUE(library);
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
    auto nul = open_capture_device(*library, std::string("lo\0x", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Invalid device name: nul byte found in provided data at position: 2");

    testing::LogLines logs;
    auto missing = open_capture_device(*library, "movrix-none0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("pcap_open_live failed: ", 0), 0u) << missing.error();
    EXPECT_EQ(logs.matching("synchronized=false reason=activate status=").size(), 1u);
}

// A TCP exchange over loopback comes out of the capture as segments with
// the device, its SYN, its payload and a capture-clock reading.
TEST(SystemCaptureLibrary, ReadsLoopbackTcpSegments) {
    auto library = system_library();
    ASSERT_TRUE(library);
    auto opened = open_capture_device(*library, "lo");
    ASSERT_TRUE(opened) << opened.error();
    pcap_t* handle = opened->handle;
    char error[PCAP_ERRBUF_SIZE] = {};
    ASSERT_EQ(library->pcap_setnonblock(handle, 1, error), 0) << error;
    const int32_t link = library->pcap_datalink(handle);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    const std::string message = "movrix loopback payload";
    ASSERT_EQ(send(server, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));

    common::BoundedChannel<CapturedSegment> channel(4096);
    CaptureStats stats(CaptureDevice{"lo", "", true, true});
    bool saw_syn = false;
    std::optional<CapturedSegment> data;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!data && std::chrono::steady_clock::now() < give_up) {
        auto read = read_captured_packet(*library, handle, opened->synchronized, link, "lo", stats, channel);
        ASSERT_TRUE(read) << read.error();
        while (auto segment = channel.try_receive()) {
            if (segment->src_port != port && segment->dst_port != port) continue;
            if (segment->dst_port == port && (segment->flags & kTcpSyn)) saw_syn = true;
            std::string text(segment->payload.begin(), segment->payload.end());
            if (segment->src_port == port && text == message) data = std::move(segment);
        }
        if (!*read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(client);
    close(server);
    close(listener);
    library->pcap_close(handle);

    ASSERT_TRUE(data);
    EXPECT_TRUE(saw_syn);
    EXPECT_EQ(data->device, "lo");
    EXPECT_EQ(data->src_ip, "127.0.0.1");
    EXPECT_EQ(data->dst_ip, "127.0.0.1");
    EXPECT_TRUE(data->capture_clock_ms);
    EXPECT_LE(data->captured_at_ms, common::unix_time_ms());
    EXPECT_GE(stats.packets_seen.load(), stats.segments_parsed.load());
}

}  // namespace
}  // namespace capture
