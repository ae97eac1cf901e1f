/*
 * Drives device listing, opening, packet reading, filter choice, timing rules and capture threads
 * against a fake libpcap, so no privileges or live traffic are involved. Tests load a variant of
 * the fake library and then use a FakePcap of the same variant to set return codes, queue packets
 * and read call counters. Effects without a return value are checked through collected log lines,
 * so a LogLines object has to exist before the step that writes them. Filter texts and timing
 * rules are plain functions checked with tables. Loop tests either call single steps on the test's
 * own thread or spawn workers, which share stats, channel, detector and running flag with the
 * test.
 */
#include "capture/pcap_capturer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "capture/capture_continuity.h"

#include "common/clock.h"
#include "fake_pcap.h"
#include "frames.h"
#include "log_lines.h"

namespace capture {
namespace {

// The variant decides which functions the fake library offers. Like other value-returning helpers
// it cannot use ASSERT, so a failed load is recorded and null returned for the caller to stop on.
std::shared_ptr<const CaptureLibrary> load_fake(const std::string& variant) {
    auto names = testing::fake_pcap_names(variant);
    auto library = load_capture_library(names);
    EXPECT_TRUE(library) << (library ? "" : library.error());
    return library ? *library : nullptr;
}

TEST(CaptureDevice, DisplayNamePrefersTheDescription) {
    EXPECT_EQ(display_name({"eth0", "", true, false}), "eth0");
    EXPECT_EQ(display_name({"eth0", "Intel Ethernet", true, false}), "Intel Ethernet");
    EXPECT_EQ(display_name({"same", "same", true, false}), "same");
    CaptureStats stats(CaptureDevice{"lo", "", true, true});
    EXPECT_EQ(stats.name, "lo");
    EXPECT_EQ(stats.display_name, "lo");
    EXPECT_EQ(stats.packets_seen.load(), 0u);
    EXPECT_FALSE(stats.worker_active.load());
    EXPECT_FALSE(stats.last_error.get());
    // No activity time is a state of its own: the rediscovery below treats a device without one
    // differently from a device whose worker ended long ago.
    EXPECT_FALSE(stats.last_activity.get());
}

TEST(ListCaptureDevices, InLibraryOrderWithAddressesAndFlags) {
    auto library = load_fake("full");
    ASSERT_TRUE(library);
    // Controls the fake of the same variant as the library loaded above; the two names have to
    // match for the settings to reach it.
    testing::FakePcap fake("full");
    auto devices = list_capture_devices(*library);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 5u);
    const auto& d = *devices;
    EXPECT_EQ(d[0].name, "eth0");
    EXPECT_EQ(d[0].description, "");
    EXPECT_TRUE(d[0].has_addresses);
    EXPECT_FALSE(d[0].loopback);
    EXPECT_EQ(d[1].name, "lo");
    EXPECT_EQ(display_name(d[1]), "Loopback device");
    EXPECT_TRUE(d[1].loopback);
    EXPECT_EQ(d[2].name, "tun0");
    EXPECT_EQ(d[3].name, "any");
    // "any" is part of the listing but has no address, which is why the start test further down
    // finds four devices where this one finds five.
    EXPECT_FALSE(d[3].has_addresses);
    // The expected bytes are the UTF-8 form of U+FFFD, the replacement character.
    EXPECT_EQ(d[4].name, "bad\xEF\xBF\xBD");  // invalid UTF-8 replaced
    EXPECT_EQ(fake.device_lists_out(), 0);    // the list was handed back
}

TEST(ListCaptureDevices, FailureAndEmptyListAreErrors) {
    auto library = load_fake("full");
    ASSERT_TRUE(library);
    testing::FakePcap fake("full");
    fake.set("devices_mode", 1);
    auto failed = list_capture_devices(*library);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "pcap_findalldevs failed: no permission");
    // An empty list is reported as a failure too, although the call itself gives no error text.
    // That leaves nothing after the prefix.
    fake.set("devices_mode", 2);
    auto empty = list_capture_devices(*library);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "pcap_findalldevs failed: ");
}

TEST(ClassifyAcceleratorAdapter, TablesAndLinuxInterfaceNames) {
    struct Case {
        const char* name;
        const char* description;
        std::optional<std::string> label;
    };
    // Rows with a GUID name are recognized by their description, and the interface-name rows by
    // the name with an empty description. "WG1" and "NETEASE UU Booster" show that case does not
    // matter. "wg-tunnel" fits both WireGuard and the general tunnel words and gets the more
    // specific label.
    const std::vector<Case> cases = {
        {"{GUID-1}", "TAP-Windows Adapter V9", "OpenVPN"},
        {"wg-tunnel", "", "WireGuard"},
        {"{GUID-2}", "My VPN", "VPN/tunnel"},
        {"{GUID-3}", "ExitLag Network Adapter", "ExitLag"},
        {"{GUID-4}", "NETEASE UU Booster", "NetEase UU"},
        {"{GUID-5}", "Razer Cortex Virtual", "Razer Cortex"},
        {"{GUID-6}", "HTUO Adapter", "GearUP"},
        {"{GUID-7}", "LagoFast", "LagoFast"},
        {"{GUID-8}", "Mihomo TUN", "Clash"},
        {"{GUID-9}", "Wintun Userspace Tunnel", "WireGuard"},  // the table row wins over "tunnel"
        {"tailscale0", "", "VPN/tunnel"},
        {"nordlynx", "", "VPN/tunnel"},
        // Linux interface names
        {"wg0", "", "WireGuard"},
        {"WG1", "", "WireGuard"},
        {"tun0", "", "VPN/tunnel"},
        {"tap3", "", "VPN/tunnel"},
        {"ppp0", "", "VPN/tunnel"},
        {"zt7nnig26", "", "VPN/tunnel"},
        {"utun2", "", "VPN/tunnel"},
        {"ipsec0", "", "VPN/tunnel"},
        {"eth0", "", std::nullopt},
        {"enp3s0", "", std::nullopt},
        {"wlan0", "", std::nullopt},
        {"lo", "", std::nullopt},
        {"docker0", "", std::nullopt},
        {"eth-wg0", "", std::nullopt},  // the prefixes hold only at the start of the name
    };
    for (const auto& c : cases) {
        // Each device is passed with its loopback flag off, even "lo", so the label depends on the
        // name and description alone.
        EXPECT_EQ(classify_accelerator_adapter({c.name, c.description, true, false}), c.label)
            << c.name << " / " << c.description;
    }
}

TEST(IsVirtualAdapter, LoopbackTunnelsAndAccelerators) {
    EXPECT_TRUE(is_virtual_adapter({"lo", "", true, true}));
    // The loopback flag is off here, so the device has to be recognized by its texts.
    EXPECT_TRUE(is_virtual_adapter({"\\Device\\NPF_Loopback", "Adapter for loopback traffic capture", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "TAP-Windows Adapter V9", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "WireGuard Tunnel", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"tun0", "", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"wg0", "", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "ExitLag", true, false}));
    EXPECT_FALSE(is_virtual_adapter({"eth0", "", true, false}));
    EXPECT_FALSE(is_virtual_adapter({"{GUID}", "Intel(R) Ethernet Connection", true, false}));
}

// Opens devices on the fake and turns the result into plain values. The controller is made after
// the library check, and the default timestamp list holds the plain host type but not the high
// precision one.
class OpenCaptureDevice : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = load_fake("full");
        ASSERT_TRUE(library_);
        fake_ = std::make_unique<testing::FakePcap>("full");
        fake_->set_timestamp_types({0, 3, 4});  // what Linux offers
    }

    // Outcome of one open call, with the clock lines that were logged during it. The error text is
    // filled in on failure only.
    struct Outcome {
        bool ok = false;
        bool synchronized = false;
        std::string error;
        std::vector<std::string> clock_lines;
    };

    // A new collector for each call keeps the lines of earlier opens out of the result. The handle
    // is not closed here, so close_calls counts just the closes made inside open_capture_device.
    Outcome open(const std::string& name = "eth0") {
        testing::LogLines logs;
        Outcome out;
        auto opened = open_capture_device(*library_, name);
        out.ok = opened.has_value();
        if (opened) {
            out.synchronized = opened->synchronized;
            EXPECT_NE(opened->handle, nullptr);
        } else {
            out.error = opened.error();
        }
        out.clock_lines = logs.matching("[CAPTURE_CLOCK]");
        return out;
    }

    // Collects the separate line about timestamp types, which Outcome leaves out.
    std::vector<std::string> type_lines(const std::string& name = "eth0") {
        testing::LogLines logs;
        auto opened = open_capture_device(*library_, name);
        EXPECT_TRUE(opened);
        return logs.matching("[CAPTURE_CLOCK_TYPES]");
    }

    std::shared_ptr<const CaptureLibrary> library_;
    std::unique_ptr<testing::FakePcap> fake_;
};

TEST_F(OpenCaptureDevice, LinuxHostTypeIsSynchronized) {
    auto out = open();
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.synchronized);
    ASSERT_EQ(out.clock_lines.size(), 1u);
    EXPECT_NE(out.clock_lines[0].find(
                  "[CAPTURE_CLOCK] device=\"eth0\" timestamp=host synchronized=true precision=system-clock"),
              std::string::npos)
        << out.clock_lines[0];
    // The preferred type 2 is missing from the offered list 0, 3, 4, so the choice falls to the
    // host type 0, which still counts as synchronized.
    EXPECT_EQ(fake_->get("last_tstamp_type"), 0);
    // 8 * 1024 * 1024 is 8,388,608 bytes.
    EXPECT_EQ(fake_->get("buffer_size"), 8 * 1024 * 1024);
    // Immediate mode would shrink the ring to a few dozen packets.
    EXPECT_EQ(fake_->get("immediate"), 0);
    // Zero plain opens and zero closes show that the handle from the create and activate path is
    // the one returned, not the fallback's.
    EXPECT_EQ(fake_->get("open_live_calls"), 0);
    EXPECT_EQ(fake_->get("close_calls"), 0);

    auto types = type_lines();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_NE(types[0].find("[CAPTURE_CLOCK_TYPES] device=\"eth0\" count=3 supported=[0, 3, 4] preferred=2"),
              std::string::npos)
        << types[0];
}

TEST_F(OpenCaptureDevice, TimestampTypeChoice) {
    struct Case {
        const char* name;
        // The type numbers the fake gives for high and low precision; -1 makes that type unknown.
        int hi, lo;
        int list_count;  // < 0 or > 64: absent; otherwise the listed types below
        std::vector<int> listed;
        int chosen;  // -1: fallback
        const char* words;
    };
    // The two host types are treated differently without a list. High precision is tried anyway,
    // while low precision must be listed, so the row that knows just low precision ends in the
    // fallback. A count of 65 is over the limit of 64 and is handled like a missing list, whereas
    // an empty list is a real answer that offers nothing.
    const std::vector<Case> cases = {
        {"high precision listed", 2, 1, 3, {0, 1, 2}, 2, "timestamp=host_hiprec synchronized=true precision=high"},
        {"list absent tries high precision", 2, 1, -1, {}, 2, "timestamp=host_hiprec"},
        {"list above 64 counts as absent", 2, 1, 65, {}, 2, "timestamp=host_hiprec"},
        {"high precision unknown, low listed", -1, 1, 2, {0, 1}, 1,
         "timestamp=host_lowprec synchronized=true precision=system-clock-tick"},
        {"low precision needs a list", -1, 1, -1, {}, -1, "reason=no explicitly supported synchronized timestamp type"},
        {"no host type listed", 2, 1, 2, {3, 4}, -1, "reason=no explicitly supported synchronized timestamp type"},
        {"empty list", 2, 1, 0, {}, -1, "reason=no explicitly supported synchronized timestamp type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->set("hi", c.hi);
        fake_->set("lo", c.lo);
        // Counters and the last type carry over between rows, so they are reset here. With -1 as
        // the starting value, a fallback row passes only if no type was set at all.
        fake_->set("close_calls", 0);
        fake_->set("open_live_calls", 0);
        fake_->set("last_tstamp_type", -1);
        if (c.list_count < 0 || c.list_count > 64) {
            fake_->set_timestamp_count(c.list_count);
        } else {
            fake_->set_timestamp_types(c.listed);
        }
        auto out = open();
        ASSERT_TRUE(out.ok);
        // The open succeeds in each row; a missing timestamp type costs the synchronized flag, not
        // the capture.
        EXPECT_EQ(out.synchronized, c.chosen >= 0);
        EXPECT_EQ(fake_->get("last_tstamp_type"), c.chosen);
        ASSERT_EQ(out.clock_lines.size(), 1u);
        EXPECT_NE(out.clock_lines[0].find(c.words), std::string::npos) << out.clock_lines[0];
        // The fallback closes the handle made so far and opens plainly.
        EXPECT_EQ(fake_->get("close_calls"), c.chosen >= 0 ? 0 : 1);
        EXPECT_EQ(fake_->get("open_live_calls"), c.chosen >= 0 ? 0 : 1);
    }
}

TEST_F(OpenCaptureDevice, EveryFailingStageFallsBackNamingIt) {
    struct Case {
        // The fake's setting that makes one stage fail, followed by the value that stage returns.
        const char* key;
        int rc;
        const char* reason;
    };
    // Positive codes are warnings in libpcap, yet the rows with 3 and 2 expect them to be treated
    // as failures like the negative ones. Otherwise a handle could be called synchronized although
    // its timestamp type was not accepted.
    const std::vector<Case> cases = {
        {"snaplen_rc", -1, "reason=snaplen status=-1: fake failure;"},
        {"promisc_rc", -4, "reason=promisc status=-4: fake failure;"},
        {"timeout_rc", -3, "reason=timeout status=-3: fake failure;"},
        {"tstamp_rc", 3, "reason=timestamp status=3: fake failure;"},
        {"buffer_rc", -4, "reason=buffer status=-4: fake failure;"},
        {"activate_rc", 2, "reason=activate status=2: fake failure;"},  // a warning counts as failure
        {"activate_rc", -8, "reason=activate status=-8: fake failure;"},
        {"create_fails", 1, "reason=cannot create;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.rc));
        fake_->set(c.key, c.rc);
        fake_->set("close_calls", 0);
        auto out = open();
        // Reset before the checks, so a fatal failure or the next row does not start with this
        // stage still broken.
        fake_->set(c.key, 0);
        ASSERT_TRUE(out.ok);
        EXPECT_FALSE(out.synchronized);
        ASSERT_EQ(out.clock_lines.size(), 1u);
        // The device name stands without quotes in this line but with quotes in the synchronized
        // one. Whoever searches the log for a device has to allow for both forms.
        EXPECT_NE(out.clock_lines[0].find("[CAPTURE_CLOCK] device=eth0 synchronized=false " + std::string(c.reason) +
                                          " Global echo latency unavailable on this handle"),
                  std::string::npos)
            << out.clock_lines[0];
        // When create itself fails there is no handle yet, so nothing is closed. The later stages
        // give up one handle before the plain open.
        EXPECT_EQ(fake_->get("close_calls"), std::string(c.key) == "create_fails" ? 0 : 1);
    }
}

TEST_F(OpenCaptureDevice, ErrorsOfBothPaths) {
    // Makes the fake return no error text, so the reason has to use its fixed wording instead of
    // reading a null pointer.
    fake_->set("geterr_null", 1);
    fake_->set("activate_rc", -1);
    auto no_text = open();
    // at() throws if no line was logged, where an index would read past the end.
    EXPECT_NE(no_text.clock_lines.at(0).find("reason=activate status=-1: pcap error unavailable;"), std::string::npos);

    // The activation still fails from the step above, so now both ways of opening are closed and
    // the error of the second one is returned.
    fake_->set("open_live_fails", 1);
    auto failed = open();
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "pcap_open_live failed: no such device");

    fake_->set("create_calls", 0);
    fake_->set("open_live_calls", 0);
    // Length 5 keeps the nul inside the name. The zero counters below show that such a name is
    // refused before it reaches the library, which would have read it as "et".
    auto nul = open(std::string("et\0h0", 5));
    ASSERT_FALSE(nul.ok);
    EXPECT_EQ(nul.error, "Invalid device name: nul byte found in provided data at position: 2");
    EXPECT_EQ(fake_->get("create_calls"), 0);
    EXPECT_EQ(fake_->get("open_live_calls"), 0);
}

TEST(OpenCaptureDeviceVariants, WithoutListFunctionsOrCreate) {
    {
        auto library = load_fake("minimal");
        ASSERT_TRUE(library);
        testing::FakePcap fake("minimal");
        testing::LogLines logs;
        auto opened = open_capture_device(*library, "eth0");
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->synchronized);
        EXPECT_EQ(fake.get("last_tstamp_type"), 2);  // high precision tried without a list
        auto types = logs.matching("[CAPTURE_CLOCK_TYPES]");
        ASSERT_EQ(types.size(), 1u);
        // The log separates a library that cannot list its types from one that lists none: here it
        // says enumeration_api=false, without a count.
        EXPECT_NE(types[0].find("[CAPTURE_CLOCK_TYPES] device=\"eth0\" enumeration_api=false preferred=2"),
                  std::string::npos);
    }
    {
        // Without pcap_create the open still works through the plain call, but the handle is not
        // synchronized. The reason names the symbol that could not be found, so an old library can
        // be told from a device problem.
        auto library = load_fake("no_create");
        ASSERT_TRUE(library);
        testing::FakePcap fake("no_create");
        testing::LogLines logs;
        auto opened = open_capture_device(*library, "eth0");
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->synchronized);
        auto lines = logs.matching("[CAPTURE_CLOCK]");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("synchronized=false reason=dlsym failed"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("pcap_create"), std::string::npos) << lines[0];
    }
}

// Reads queued fake packets through one open handle. Frames are parsed with the Ethernet link
// type, so queued data needs an Ethernet header.
class ReadCapturedPacket : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = load_fake("full");
        ASSERT_TRUE(library_);
        fake_ = std::make_unique<testing::FakePcap>("full");
        auto opened = open_capture_device(*library_, "eth0");
        ASSERT_TRUE(opened);
        handle_ = opened->handle;
    }

    // The synchronized flag is an argument, not the one from the open, so a test can read the same
    // handle both ways. The name passed here ends up as the device of each segment.
    Result<bool> read(bool synchronized, common::BoundedChannel<CapturedSegment>& channel) {
        return read_captured_packet(*library_, handle_, synchronized, kLinkEthernet, "Ethernet 1", stats_, channel);
    }

    std::shared_ptr<const CaptureLibrary> library_;
    std::unique_ptr<testing::FakePcap> fake_;
    pcap_t* handle_ = nullptr;
    CaptureStats stats_{CaptureDevice{"eth0", "Ethernet 1", true, false}};
};

TEST_F(ReadCapturedPacket, ReturnCodes) {
    common::BoundedChannel<CapturedSegment> channel(16);
    // An empty queue gives success with the value false. Callers have to look at both levels: an
    // error ends the capture, while false means there is nothing to read yet.
    auto none = read(true, channel);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (int rc : {-1, -2}) {
        fake_->push_packet(rc);
        auto error = read(true, channel);
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error(), "pcap_next_ex ret=" + std::to_string(rc));
    }
    // Neither the empty read nor the two failed ones count as a packet.
    EXPECT_EQ(stats_.packets_seen.load(), 0u);
}

TEST_F(ReadCapturedPacket, SegmentsCarryDeviceTimesAndCounters) {
    common::BoundedChannel<CapturedSegment> channel(16);
    // A recent time is needed because an implausible header time gives a warning, as the clock
    // test below shows.
    const int64_t a_second_ago = common::unix_time_ms() - 1'000;
    const auto frame = testing::ethernet({}, testing::ipv4_tcp({}));
    // The header holds seconds and microseconds. For 1,700,000,000,123 ms this queues
    // 1,700,000,000 s and 123,999 µs. The segment must come out at the same millisecond, so the
    // extra 999 µs show that the time is cut off and not rounded up.
    fake_->push_packet(1, a_second_ago / 1000, (a_second_ago % 1000) * 1000 + 999, frame);
    fake_->push_packet(1, a_second_ago / 1000, 0, frame);
    // The frame type says IPv6 while the content is IPv4, so the packet is read and counted as
    // seen but gives no segment.
    fake_->push_packet(1, 0, 0, testing::ethernet({}, testing::ipv4_tcp({}), 0x86DD));  // discarded

    ASSERT_TRUE(read(true, channel).value());
    ASSERT_TRUE(read(false, channel).value());
    ASSERT_TRUE(read(true, channel).value());
    EXPECT_EQ(stats_.packets_seen.load(), 3u);
    EXPECT_EQ(stats_.segments_parsed.load(), 2u);
    EXPECT_EQ(stats_.channel_drops.load(), 0u);

    auto synced = channel.try_receive();
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->device, "Ethernet 1");
    EXPECT_EQ(synced->captured_at_ms, a_second_ago);
    ASSERT_TRUE(synced->capture_clock_ms);
    auto counter_now = common::counter_now_ms();
    ASSERT_TRUE(counter_now);
    // The capture clock runs on the counter of counter_now_ms, not on wall time. A packet stamped
    // one second ago should therefore be about 1000 ms behind the counter, with 500 ms allowed for
    // a slow machine.
    EXPECT_NEAR(static_cast<double>(*counter_now - *synced->capture_clock_ms), 1'000.0, 500.0);

    auto plain = channel.try_receive();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->capture_clock_ms);  // not a synchronized handle
    EXPECT_FALSE(channel.try_receive());
}

TEST_F(ReadCapturedPacket, FullChannelDropsAndCounts) {
    // One slot for three segments: the first stays and the other two are dropped. A full channel
    // is no read error, and segments are counted as parsed whether or not they fit.
    common::BoundedChannel<CapturedSegment> channel(1);
    const auto frame = testing::ipv4_tcp({});
    for (int i = 0; i < 3; ++i) {
        fake_->push_packet(1, 1'700'000'000, 0, testing::ethernet({}, frame));
        ASSERT_TRUE(read(false, channel).value());
    }
    EXPECT_EQ(stats_.packets_seen.load(), 3u);
    EXPECT_EQ(stats_.segments_parsed.load(), 3u);
    EXPECT_EQ(stats_.channel_drops.load(), 2u);
}

TEST_F(ReadCapturedPacket, ClockWarningOncePerThousandSegments) {
    common::BoundedChannel<CapturedSegment> channel(4);
    const auto frame = testing::ethernet({}, testing::ipv4_tcp({}));
    testing::LogLines logs;
    // 2001 segments with one warning per thousand give warnings at the 1st, the 1001st and the
    // 2001st, hence three lines. With 2000 there would be two.
    for (int i = 0; i < 2'001; ++i) {
        fake_->push_packet(1, 5, 0, frame);  // implausible header time
        ASSERT_TRUE(read(true, channel).value());
        // Empties the channel after each read, so its capacity of 4 plays no part in this test.
        while (channel.try_receive()) {
        }
    }
    auto lines = logs.matching("[CAPTURE_CLOCK_INVALID]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[CAPTURE_CLOCK_INVALID] device=Ethernet 1 captured_at_ms="), std::string::npos);
    EXPECT_NE(lines[0].find(" wall_ms="), std::string::npos);
}


// Builds a key from readable addresses, without a process start time. value() throws on an address
// that does not parse, so a typing error in a table cannot pass unnoticed.
SocketKey socket_key(const char* local, uint16_t local_port, const char* remote, uint16_t remote_port,
                     uint32_t pid = 1) {
    return SocketKey{pid, std::nullopt, parse_ipv4(local).value(), local_port, parse_ipv4(remote).value(),
                     remote_port};
}

TEST(CaptureFilterTexts, PortAndSocketFilters) {
    // The same condition three times: for untagged frames, for one VLAN tag and for two. In a
    // capture filter the word vlan shifts the offsets of what follows it, so the condition has to
    // be repeated inside to be tested behind the tag.
    const std::string eth7777 = "(tcp port 7777) or (vlan and ((tcp port 7777) or (vlan and (tcp port 7777))))";
    // The port is ignored while the first argument is false, and link types other than Ethernet
    // get the plain text without VLAN parts.
    EXPECT_EQ(build_port_filter(false, 0, kLinkRaw), "tcp");
    EXPECT_EQ(build_port_filter(false, 0, kLinkEthernet), "(tcp) or (vlan and ((tcp) or (vlan and (tcp))))");
    EXPECT_EQ(build_port_filter(true, 7777, kLinkRaw), "tcp port 7777");
    EXPECT_EQ(build_port_filter(true, 7777, kLinkEthernet), eth7777);
    EXPECT_EQ(build_port_filter(true, 7777, kLinkNull), "tcp port 7777");

    // The hosts and ports have no src or dst before them, so one clause matches both directions of
    // the connection.
    const std::string one = "(host 10.0.0.2 and host 1.2.3.4 and port 50000 and port 7777)";
    struct Case {
        std::vector<SocketKey> sockets;
        int32_t link;
        std::string expected;
    };
    auto key = socket_key("10.0.0.2", 50000, "1.2.3.4", 7777);
    // The same connection held by another process. The process id and start time do not appear in
    // a filter, so this must give the same clause, and repeats are written once.
    auto other_process = key;
    other_process.pid = 99;
    other_process.start = 123456789;
    const std::vector<Case> cases = {
        {{key}, kLinkRaw, "tcp and (" + one + ")"},
        {{key, other_process, key}, kLinkRaw, "tcp and (" + one + ")"},
        // Clauses sorted byte by byte: "10.0.0.10" before "10.0.0.2".
        {{key, socket_key("10.0.0.10", 1, "1.2.3.4", 7777)},
         kLinkRaw,
         "tcp and ((host 10.0.0.10 and host 1.2.3.4 and port 1 and port 7777) or " + one + ")"},
        {{key},
         kLinkEthernet,
         "(tcp and (" + one + ")) or (vlan and ((tcp and (" + one + ")) or (vlan and (tcp and (" + one + ")))))"},
    };
    // Sorting and removing repeats makes the text independent of the order of the sockets. That
    // matters because filters are compared as text to decide whether a new handle is needed.
    for (const auto& c : cases) EXPECT_EQ(build_socket_filter(c.sockets, c.link), c.expected);
}

TEST(CaptureFilterTexts, ChoiceFollowsDeviceHandleAndGameSockets) {
    const std::vector<SocketKey> owned = {socket_key("10.0.0.2", 50000, "1.2.3.4", 7777)};
    const std::string sockets = "tcp and ((host 10.0.0.2 and host 1.2.3.4 and port 50000 and port 7777))";
    struct Case {
        bool loopback;
        bool nonblocking;
        // No value means that sockets were never published, and the port may then be used. An
        // empty list means they were published and there are none; the choice goes back to plain
        // tcp even with a known port.
        std::optional<std::vector<SocketKey>> owned;
        std::optional<uint16_t> port;
        std::string expected;
    };
    // The rows follow the order of precedence: loopback first, then a blocking handle, then
    // published sockets, then the port. A blocking handle stays at tcp because narrowing later
    // needs a replacement handle and a drain of the old one.
    const std::vector<Case> cases = {
        {true, true, owned, 7777, "tcp"},           // loopback: always everything
        {false, false, owned, 7777, "tcp"},         // blocking handle: never narrowed
        {false, true, std::nullopt, std::nullopt, "tcp"},
        {false, true, std::nullopt, 7777, "tcp port 7777"},
        {false, true, std::vector<SocketKey>{}, 7777, "tcp"},  // published but empty
        {false, true, owned, 7777, sockets},
        {false, true, owned, std::nullopt, sockets},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_capture_filter(c.loopback, c.nonblocking, c.owned, c.port, kLinkRaw), c.expected);
    }
}

// The filter is worked out again only after a detector change or a failed
// step, at most every 500 ms; the statistics every 15 s.
TEST(CaptureSchedule, StepsFallDueOnChangesAndPeriods) {
    using namespace std::chrono_literals;
    // The schedule takes the time as an argument, so a fixed point replaces the real clock and the
    // test needs no sleeping.
    const auto t0 = std::chrono::steady_clock::time_point() + 1h;
    const CaptureSchedule start = CaptureSchedule::starting(t0);
    // Both steps are due at once after the start, so a worker sets its filter and reads the
    // statistics before its first packet.
    EXPECT_TRUE(start.filter_due(t0, 0));
    EXPECT_TRUE(start.stats_due(t0));

    struct Case {
        const char* what;
        // The detector's change count at the last filter step. It is compared with the current
        // count, and settled tells whether that step succeeded.
        uint64_t seen;
        bool settled;
        uint64_t changes;
        std::chrono::milliseconds after;  // since the last filter step
        bool filter_due;
        std::chrono::milliseconds next;  // next_step, since the last filter step
    };
    // With 4 changes seen and 5 now, the step is due from 500 ms on: at 200 ms it is refused, and
    // the next step is planned for 500 ms. With nothing changed and the last step settled, the
    // filter is not due even after 10 s, and the next event is the statistics step at 15 s.
    const std::vector<Case> cases = {
        {"settled, nothing changed", 4, true, 4, 10s, false, 15s},
        {"changed, too soon", 4, true, 5, 200ms, false, 500ms},
        {"changed, period over", 4, true, 5, 500ms, true, 500ms},
        {"failed step, too soon", 4, false, 4, 499ms, false, 500ms},
        {"failed step, period over", 4, false, 4, 500ms, true, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both last steps are placed at t0, so the offsets in the table count from the same
        // moment.
        const CaptureSchedule schedule{t0, t0, c.seen, c.settled};
        EXPECT_EQ(schedule.filter_due(t0 + c.after, c.changes), c.filter_due);
        EXPECT_EQ(schedule.next_step(c.changes), t0 + c.next);
        EXPECT_FALSE(schedule.stats_due(t0 + 14s));
        EXPECT_TRUE(schedule.stats_due(t0 + 15s));
    }
}

// Listing every 15 s; sooner once a device without a worker has been idle
// for 1.5 s, never sooner than 1.5 s after the last listing.
TEST(CaptureRediscovery, NextScanFollowsEndedWorkers) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point() + 1h;
    // Builds a device as a worker would leave it: whether it runs, when it was last active and how
    // many opens in a row have failed.
    auto device = [](bool active, std::optional<std::chrono::steady_clock::time_point> last, uint32_t failures = 0) {
        auto stats = std::make_shared<CaptureStats>(CaptureDevice{"eth0", "", true, false});
        stats->worker_active.store(active);
        stats->last_activity.set(last);
        stats->open_failures.store(failures);
        return stats;
    };
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<CaptureStats>> devices;
        std::chrono::milliseconds due;  // after the last scan
    };
    // The due time is the last activity plus the retry gap, kept between 1.5 s and 15 s after the
    // scan. Ended at 5 s gives 5 + 1.5 = 6.5 s, and ended 60 s ago is overdue, so the lower bound
    // holds. Among several, the one ended at 2 s wins with 3.5 s and the running one is ignored.
    // Thirty failures mean a gap of 60 s, which counted from 50 s ago leaves 10 s.
    const std::vector<Case> cases = {
        {"no device", {}, 15s},
        {"every worker running", {device(true, t0 - 60s)}, 15s},
        {"ended without a time", {device(false, std::nullopt)}, 15s},
        {"ended long ago", {device(false, t0 - 60s)}, 1500ms},
        {"ended after the scan", {device(false, t0 + 5s)}, 6500ms},
        {"the soonest of several", {device(false, t0 + 9s), device(true, t0), device(false, t0 + 2s)}, 3500ms},
        // A device that stays down waits longer before each retry.
        {"failed once", {device(false, t0, 1)}, 1500ms},
        {"failed three times", {device(false, t0, 3)}, 6s},
        {"down for long", {device(false, t0 - 50s, 30)}, 10s},
        {"down, and one that ended", {device(false, t0, 4), device(false, t0 + 1s)}, 2500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_rediscovery_scan(t0, c.devices), t0 + c.due);
    }
    // The gap starts at 1.5 s and doubles from the second failure on: 3 s, 6 s, up to 48 s at the
    // sixth. The seventh would be 96 s and is held at 60 s. The row with 1000 failures makes sure
    // that the doubling does not overflow.
    const std::pair<uint32_t, std::chrono::milliseconds> gaps[] = {
        {0, 1500ms}, {1, 1500ms}, {2, 3s}, {3, 6s}, {6, 48s}, {7, 60s}, {1000, 60s},
    };
    for (const auto& [failures, gap] : gaps) EXPECT_EQ(rediscovery_retry_gap(failures), gap) << failures;
}

// The rediscovery sleeps until its next scan; a worker's end or the stop
// wakes it before that.
TEST(CaptureRediscovery, WorkerEndAndStopWakeTheSleep) {
    CaptureRunning running(true);
    // An hour away, so the sleep can end in time only through a wake-up.
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Read before the thread starts. The sleep compares this count with the current one, so a
    // change noted before the thread has gone to sleep is not missed.
    const uint64_t seen = running.worker_changes();
    bool woken_running = false;
    std::thread sleeper([&] { woken_running = running.sleep_until_worker_change(far, seen); });
    running.note_worker_change();
    sleeper.join();
    // The result tells why the sleep ended: true while the capture still runs, false once it was
    // stopped. It is read after the join, so the two threads do not touch it at the same time.
    EXPECT_TRUE(woken_running);
    EXPECT_EQ(running.worker_changes(), seen + 1);

    // Passes the count as it is now. With the old one the sleep would return at once for the
    // earlier change, and the stop would not be tested.
    std::thread stopped([&] { woken_running = running.sleep_until_worker_change(far, seen + 1); });
    running.clear();
    stopped.join();
    EXPECT_FALSE(woken_running);
}

// Gives loops and threads one shared running flag and one detector per test. The flag starts as
// true because a worker ends when it is cleared.
class CaptureThreads : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = load_fake("full");
        ASSERT_TRUE(library_);
        fake_ = std::make_unique<testing::FakePcap>("full");
    }

    // Makes the data for a worker without starting one. Each call replaces channel_ and stats_, so
    // a test that looks at them sees those of its latest worker. The loopback value is copied from
    // the device's flag, without looking at its name.
    CaptureWorker worker(const CaptureDevice& device, size_t capacity = 64) {
        channel_ = std::make_shared<SegmentChannel>(capacity);
        stats_ = std::make_shared<CaptureStats>(device);
        return CaptureWorker{device.name, display_name(device), library_, stats_, running_, detector_, channel_,
                             device.loopback};
    }

    std::shared_ptr<const CaptureLibrary> library_;
    std::unique_ptr<testing::FakePcap> fake_;
    std::shared_ptr<CaptureRunning> running_ = std::make_shared<CaptureRunning>(true);
    std::shared_ptr<CombatPortDetector> detector_ = std::make_shared<CombatPortDetector>();
    std::shared_ptr<SegmentChannel> channel_;
    std::shared_ptr<CaptureStats> stats_;
    const CaptureDevice eth0_{"eth0", "", true, false};
    // The filter a worker on Ethernet starts with, before the detector knows a port or a socket.
    const std::string eth_tcp_ = build_port_filter(false, 0, kLinkEthernet);
};

TEST_F(CaptureThreads, ApplyFilterCompilesSetsAndReportsErrors) {
    auto opened = open_capture_device(*library_, "eth0");
    ASSERT_TRUE(opened);
    auto applied = apply_capture_filter(*library_, opened->handle, "tcp port 1");
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, "tcp port 1");
    EXPECT_EQ(fake_->last_filter(), "tcp port 1");
    EXPECT_EQ(fake_->get("setfilter_calls"), 1);

    // The nul stands at index 3, right after "tcp". Passed on as a C string, the filter would
    // quietly have been shortened to "tcp".
    auto nul = apply_capture_filter(*library_, opened->handle, std::string("tcp\0x", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 3");

    fake_->set("compile_rc", -1);
    auto bad = apply_capture_filter(*library_, opened->handle, "tcp port 2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "fake failure");
    EXPECT_EQ(fake_->get("setfilter_calls"), 1);  // nothing set after a failed compile

    fake_->set("compile_rc", 0);
    fake_->set("setfilter_rc", -1);
    EXPECT_FALSE(apply_capture_filter(*library_, opened->handle, "tcp port 3"));
    library_->pcap_close(opened->handle);
}

// The first filter goes on the live handle; each later one on a fresh
// handle, after the old one has been drained into the channel.
TEST_F(CaptureThreads, FilterNarrowsThroughReplacementHandles) {
    testing::LogLines logs;
    CaptureLoop loop(worker(eth0_));
    ASSERT_TRUE(loop.open());
    EXPECT_TRUE(stats_->worker_active.load());
    EXPECT_TRUE(loop.nonblocking());
    EXPECT_EQ(logs.matching("Capture active on eth0").size(), 1u);
    EXPECT_EQ(logs.matching("[CAPTURE_LINK] device=\"eth0\" datalink=1").size(), 1u);
    // Opening has already used up calls, so later checks compare against the count at this point.
    const int opens = fake_->get("create_calls");

    loop.filter_step();
    EXPECT_EQ(fake_->get("create_calls"), opens);
    EXPECT_EQ(fake_->last_filter(), eth_tcp_);
    EXPECT_EQ(stats_->filter_text.get(), eth_tcp_);
    loop.filter_step();  // unchanged: nothing opened, nothing written
    EXPECT_EQ(logs.matching("[CAPTURE_FILTER]").size(), 1u);

    // A confirmed flow gives the detector a port but publishes no sockets, so the next filter is
    // the one for port 7777.
    confirm_flow(*detector_, FlowKey{"1.2.3.4", "10.0.0.2", 7777, 50000, std::nullopt});
    const auto frame = testing::ethernet({}, testing::ipv4_tcp({}));
    // Two packets wait on the old handle at the moment of the switch. They have to be read before
    // it is closed, as closing would throw them away.
    fake_->push_packet(1, 1'700'000'000, 0, frame);
    fake_->push_packet(1, 1'700'000'000, 0, frame);
    const int closes = fake_->get("close_calls");
    loop.filter_step();
    EXPECT_EQ(fake_->get("create_calls"), opens + 1);
    EXPECT_EQ(fake_->get("close_calls"), closes + 1);  // the old handle
    EXPECT_EQ(channel_->size(), 2u);                   // drained, not lost
    EXPECT_EQ(loop.current_filter(), build_port_filter(true, 7777, kLinkEthernet));
    EXPECT_FALSE(stats_->last_error.get());

    const std::vector<SocketKey> owned = {socket_key("10.0.0.2", 50000, "1.2.3.4", 7777)};
    // Published sockets take precedence over the port, so the filter narrows a second time.
    detector_->set_owned_sockets(owned);
    loop.filter_step();
    EXPECT_EQ(fake_->last_filter(), build_socket_filter(owned, kLinkEthernet));
    EXPECT_EQ(stats_->filter_text.get(), build_socket_filter(owned, kLinkEthernet));
    // One line for each change: all TCP, then the port, then the socket.
    EXPECT_EQ(logs.matching("[CAPTURE_FILTER] device=\"eth0\" filter=").size(), 3u);
}

TEST_F(CaptureThreads, FailedReplacementKeepsTheOldHandleAndRetries) {
    testing::LogLines logs;
    CaptureLoop loop(worker(eth0_));
    ASSERT_TRUE(loop.open());
    loop.filter_step();
    // The detector now asks for a narrower filter, so each following step tries to open a
    // replacement handle.
    detector_->set_owned_sockets(std::vector<SocketKey>{socket_key("10.0.0.2", 50000, "1.2.3.4", 7777)});

    struct Failure {
        const char* key;
        const char* error;
    };
    // Both failures come after the replacement has been opened, one at the switch to non-blocking
    // and one at its filter. The replacement therefore has to be closed again while the old handle
    // goes on capturing.
    for (const Failure& failure : {Failure{"setnonblock_rc", "replacement handle is not nonblocking"},
                                   Failure{"compile_rc", "fake failure"}}) {
        const int closes = fake_->get("close_calls");
        fake_->set(failure.key, -1);
        loop.filter_step();
        fake_->set(failure.key, 0);
        EXPECT_EQ(fake_->get("close_calls"), closes + 1);  // only the replacement
        EXPECT_EQ(loop.current_filter(), eth_tcp_);
        // The stats keep showing the filter in force, not the one that was wanted.
        EXPECT_EQ(stats_->filter_text.get(), eth_tcp_);
        EXPECT_EQ(logs.matching(std::string("[CAPTURE_FILTER] device=\"eth0\" replacement failed, old handle "
                                            "retained: ") +
                                failure.error)
                      .size(),
                  1u);
    }
    // Both settings are needed to make the open fail, because a failed create alone falls back to
    // the plain open.
    fake_->set("create_fails", 1);
    fake_->set("open_live_fails", 1);
    loop.filter_step();
    EXPECT_EQ(logs.matching("retained: pcap_open_live failed: no such device").size(), 1u);
    fake_->set("create_fails", 0);
    fake_->set("open_live_fails", 0);

    loop.filter_step();  // the next step tries again
    EXPECT_NE(loop.current_filter(), eth_tcp_);
}

TEST_F(CaptureThreads, DrainLimitRecordsOneLossAndStillSwitches) {
    CaptureLoop loop(worker(eth0_, 8));
    ASSERT_TRUE(loop.open());
    loop.filter_step();
    // The loss log is shared by the whole process, so entries of earlier tests have to be left out
    // by comparing sizes.
    const size_t losses = capture_loss_log().size();
    const int closes = fake_->get("close_calls");
    // The fake now has a packet for every read, so the drain cannot end by emptying the handle and
    // has to stop at its limit.
    fake_->set("endless", 1);
    confirm_flow(*detector_, FlowKey{std::nullopt, std::nullopt, 7777, 50000, std::nullopt});
    loop.filter_step();
    fake_->set("endless", 0);

    EXPECT_EQ(stats_->packets_seen.load(), static_cast<uint64_t>(kFilterDrainLimit));
    EXPECT_EQ(capture_loss_log().size(), losses + 1);
    // The window reaches from a minute ago to one millisecond past now, so a loss recorded in the
    // current millisecond lies before its end. The count is checked as a minimum because other
    // tests may have recorded losses in that minute.
    auto verdict = assess_capture_continuity(common::unix_time_ms() - 60'000, common::unix_time_ms() + 1);
    EXPECT_GE(verdict.loss_count, 1u);
    EXPECT_EQ(stats_->last_error.get(), "old capture drain limit");
    // The limit bounds how long the switch can take: the old handle is closed even though it still
    // had packets, and the loss entry tells later readers about the gap.
    EXPECT_EQ(fake_->get("close_calls"), closes + 1);
    EXPECT_EQ(loop.current_filter(), build_port_filter(true, 7777, kLinkEthernet));
}

TEST_F(CaptureThreads, LoopbackAndBlockingHandlesKeepAllTcp) {
    // The sockets are published first, so a device that stays at all TCP does so because of its
    // kind and not for lack of a target.
    detector_->set_owned_sockets(std::vector<SocketKey>{socket_key("10.0.0.2", 50000, "1.2.3.4", 7777)});
    {
        CaptureLoop loop(worker(CaptureDevice{"lo", "", true, true}));
        ASSERT_TRUE(loop.open());
        loop.filter_step();
        EXPECT_EQ(loop.current_filter(), eth_tcp_);
    }
    {
        // Named loopback without the library's flag.
        const CaptureDevice named{"\\Device\\NPF_LoopBack", "", true, false};
        auto stats = std::make_shared<CaptureStats>(named);
        // Goes through the spawn because that is where the name is looked at; the fixture's
        // worker() would copy the cleared flag and treat the device as physical.
        spawn_capture_worker(named, library_, std::make_shared<SegmentChannel>(4), running_, stats, detector_);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stats->filter_text.get() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Clears the shared running flag for the rest of the test. The loop below is stepped by
        // hand, so it still works.
        running_->stop_and_join();
        EXPECT_EQ(stats->filter_text.get(), eth_tcp_);
    }
    testing::LogLines logs;
    // The handle opens but stays blocking. It cannot be drained without the risk of waiting, so
    // its filter is set once and then left alone.
    fake_->set("setnonblock_rc", -1);
    CaptureLoop loop(worker(eth0_));
    ASSERT_TRUE(loop.open());
    EXPECT_FALSE(loop.nonblocking());
    EXPECT_EQ(logs.matching("[CAPTURE_FILTER] could not enable nonblocking polling on eth0").size(), 1u);
    const int opens = fake_->get("create_calls");
    loop.filter_step();
    loop.filter_step();
    EXPECT_EQ(loop.current_filter(), eth_tcp_);
    EXPECT_EQ(fake_->get("create_calls"), opens);  // no replacement handle, ever
}

TEST_F(CaptureThreads, OpenFailureEndsTheWorker) {
    testing::LogLines logs;
    fake_->set("create_fails", 1);
    fake_->set("open_live_fails", 1);
    auto w = worker(eth0_);
    // Set by hand because no spawn does it here. The false value afterwards then shows that the
    // loop cleared it on its way out.
    stats_->worker_active.store(true);
    run_capture_loop(std::move(w));
    EXPECT_FALSE(stats_->worker_active.load());
    // The rediscovery counts its retry gap from this time, so a failed open has to leave one.
    EXPECT_TRUE(stats_->last_activity.get());
    EXPECT_EQ(stats_->last_error.get(), "pcap_open_live failed: no such device");
    EXPECT_EQ(logs.matching("Failed to open capture on eth0: pcap_open_live failed: no such device").size(), 1u);
    // The stop line belongs to captures that had become active, and this one did not get that far.
    EXPECT_TRUE(logs.matching("Capture stopped on").empty());
}

// A device that stays down is reported once; a changed failure, a device
// that opened in between, or one that left the listing is reported again.
TEST_F(CaptureThreads, OpenFailureReportedOnceUntilItChanges) {
    // Each step builds a new loop from this same data, so what was already reported has to outlast
    // a loop. It is kept with the shared stats.
    const auto base = worker(eth0_);
    const std::vector<CaptureDevice> with_eth0 = {eth0_};
    // eth0 is still in this listing but has no address, which counts as having left it.
    const std::vector<CaptureDevice> without_eth0 = {CaptureDevice{"lo", "", true, true},
                                                     CaptureDevice{"eth0", "", false, false}};
    CaptureStatsList list;
    list.items.push_back(stats_);
    struct Step {
        const char* what;
        int create_fails, activate_rc, open_live_fails;
        const std::vector<CaptureDevice>* listing;  // a rediscovery listing before the open, if any
        const char* clock_reason;                   // expected warning pair, or none
    };
    // The rows depend on their order, since each expects the memory left by the one before. The
    // same failure stays quiet, a new reason is reported, and the successful open clears the
    // memory, so the activation error that was known already is reported once more after it.
    const std::vector<Step> steps = {
        {"first failure", 1, 0, 1, nullptr, "cannot create"},
        {"same failure", 1, 0, 1, nullptr, nullptr},
        {"still listed", 1, 0, 1, &with_eth0, nullptr},
        {"device state changed", 0, -16, 1, nullptr, "activate status=-16: fake failure"},
        {"same again", 0, -16, 1, nullptr, nullptr},
        {"opens", 0, -16, 0, nullptr, nullptr},
        {"fails after opening", 0, -16, 1, nullptr, "activate status=-16: fake failure"},
        {"same again", 0, -16, 1, nullptr, nullptr},
        {"left the listing", 0, -16, 1, &without_eth0, "activate status=-16: fake failure"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        fake_->set("create_fails", step.create_fails);
        fake_->set("activate_rc", step.activate_rc);
        fake_->set("open_live_fails", step.open_live_fails);
        if (step.listing) forget_vanished_open_failures(list, *step.listing);
        // A collector per step, so the counts below belong to this open alone.
        testing::LogLines logs;
        CaptureLoop loop(base);
        // In each row the create or the activation fails, so the result depends on the plain open
        // alone.
        EXPECT_EQ(loop.open(), step.open_live_fails == 0);
        if (step.open_live_fails) {
            EXPECT_EQ(stats_->last_error.get(), "pcap_open_live failed: no such device");  // kept on every failure
        }
        const auto clock = logs.matching("[CAPTURE_CLOCK] device=eth0 synchronized=false");
        const auto failed = logs.matching("Failed to open capture on eth0: pcap_open_live failed: no such device");
        // The clock types (listed once the handle is made) go with the
        // report: not at every retry of a device that stays down.
        const bool types_told = step.create_fails == 0 && (step.clock_reason || !step.open_live_fails);
        EXPECT_EQ(logs.matching("[CAPTURE_CLOCK_TYPES] device=\"eth0\"").size(), types_told ? 1u : 0u);
        if (step.clock_reason) {
            ASSERT_EQ(clock.size(), 1u);
            EXPECT_NE(clock[0].find(std::string("reason=") + step.clock_reason +
                                    "; Global echo latency unavailable on this handle"),
                      std::string::npos);
            EXPECT_EQ(failed.size(), 1u);
        } else {
            EXPECT_EQ(failed.size(), 0u);
            // An open that works still says its clock is not synchronized.
            EXPECT_EQ(clock.size(), step.open_live_fails ? 0u : 1u);
        }
    }
}

// The rediscovery tries a device that is down again, after a longer wait
// each time, and quietly: its warnings appear once.
TEST_F(CaptureThreads, RediscoveryScansReportADownDeviceOnce) {
    // Breaks the activation here and the plain open in the next line, so the devices stay down
    // however often they are tried.
    fake_->set("activate_rc", -16);
    fake_->set("open_live_fails", 1);
    testing::LogLines logs;
    // Gets the names of the fake library, because the capturer loads its library itself.
    PcapCapturer capturer(std::make_shared<SegmentChannel>(64), detector_, testing::fake_pcap_names("full"));
    start_capture(capturer);
    // Each device opened at the start, then retried twice (1.5 s and 3 s on).
    const auto stats = [&] { return capturer.stats_list()->snapshot(); };
    // Three failures are the first open and two retries. The empty list is ruled out because
    // all_of is true for it.
    const auto retried_twice = [&] {
        const auto list = stats();
        return !list.empty() && std::all_of(list.begin(), list.end(), [](const auto& item) {
            return item->open_failures.load() >= 3 || item->worker_active.load();
        });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!retried_twice() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(retried_twice());
    stop_capture(capturer);
    // A device the scan reaches before the start's own open is opened once
    // by the scan (a loaded machine can delay the start); never again while
    // it stays down.
    const auto opening = logs.matching("[CAPTURE_REDISCOVERY] opening");
    // A set drops repeats, so equal sizes mean that no opening line was written twice.
    EXPECT_EQ(std::set<std::string>(opening.begin(), opening.end()).size(), opening.size());
    // The failure line uses the display name, "Loopback device", while the clock line uses the
    // library's name, "lo".
    EXPECT_EQ(logs.matching("Failed to open capture on Loopback device: ").size(), 1u);
    EXPECT_EQ(logs.matching("[CAPTURE_CLOCK] device=lo synchronized=false").size(), 1u);
    EXPECT_EQ(logs.matching("Failed to open capture on tun0: ").size(), 1u);
}

TEST_F(CaptureThreads, StatisticsStep) {
    CaptureLoop loop(worker(eth0_));
    ASSERT_TRUE(loop.open());
    fake_->set("stats_received", 10);
    loop.stats_step();
    EXPECT_TRUE(stats_->stats_available.load());
    EXPECT_EQ(stats_->driver_received.load(), 10u);
    EXPECT_EQ(stats_->driver_drops.load(), 2u);
    EXPECT_EQ(stats_->interface_drops.load(), 1u);
    // A failed read marks the statistics as unavailable and keeps the error. The next good one
    // clears the error again, so the text describes the latest attempt.
    fake_->set("stats_rc", -1);
    loop.stats_step();
    EXPECT_FALSE(stats_->stats_available.load());
    EXPECT_EQ(stats_->stats_error.get(), "fake failure");
    fake_->set("stats_rc", 0);
    loop.stats_step();
    EXPECT_FALSE(stats_->stats_error.get());
}

// Steps run on the first pass, before the first read; a read error ends
// the worker and closes its handle.
TEST_F(CaptureThreads, ReadErrorStopsTheWorker) {
    testing::LogLines logs;
    fake_->set("stats_received", 3);
    // Queued before the loop starts, so the first read fails and the loop returns by itself on the
    // test's thread, without a stop.
    fake_->push_packet(-1);
    auto w = worker(eth0_);
    stats_->worker_active.store(true);
    const int closes = fake_->get("close_calls");
    run_capture_loop(std::move(w));
    // Filter and statistics are filled in although the first read already failed, which proves
    // that the steps came first.
    EXPECT_EQ(stats_->filter_text.get(), eth_tcp_);
    EXPECT_EQ(stats_->driver_received.load(), 3u);
    EXPECT_EQ(stats_->last_error.get(), "pcap_next_ex ret=-1");
    EXPECT_FALSE(stats_->worker_active.load());
    EXPECT_EQ(fake_->get("close_calls"), closes + 1);
    EXPECT_EQ(logs.matching("Capture error on eth0: pcap_next_ex ret=-1").size(), 1u);
    EXPECT_EQ(logs.matching("Capture stopped on eth0").size(), 1u);
}

// A worker thread fills a channel of capacity 4 and counts what it drops;
// a second spawn on the same device starts nothing; the stop ends it.
TEST_F(CaptureThreads, WorkerThreadOverflowsASmallChannelAndStops) {
    testing::LogLines logs;
    const auto frame = testing::ethernet({}, testing::ipv4_tcp({}));
    // The queue is filled before the spawn, so the worker finds six packets waiting and nobody
    // empties the channel.
    for (int i = 0; i < 6; ++i) fake_->push_packet(1, 1'700'000'000, 0, frame);
    auto channel = std::make_shared<SegmentChannel>(4);
    auto stats = std::make_shared<CaptureStats>(eth0_);
    spawn_capture_worker(eth0_, library_, channel, running_, stats, detector_);
    // Spawning sets this time. A second worker would set it again, so an unchanged value shows
    // that the call returned early.
    const auto spawned_at = stats->last_activity.get();
    spawn_capture_worker(eth0_, library_, channel, running_, stats, detector_);
    EXPECT_EQ(stats->last_activity.get(), spawned_at);  // the second spawn did nothing

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stats->packets_seen.load() < 6 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before the counts are compared, so the drop of the sixth packet has been counted even
    // if the wait ended just as that packet was read.
    running_->stop_and_join();
    EXPECT_EQ(stats->packets_seen.load(), 6u);
    EXPECT_EQ(channel->size(), 4u);
    // Six segments for four places leave two dropped, counted in the stats and by the channel
    // itself.
    EXPECT_EQ(stats->channel_drops.load(), 2u);
    EXPECT_EQ(channel->dropped(), 2u);
    EXPECT_FALSE(stats->worker_active.load());
    EXPECT_EQ(fake_->get("create_calls"), 1);
    EXPECT_EQ(logs.matching("Capture active on eth0").size(), 1u);
    EXPECT_EQ(logs.matching("Capture stopped on eth0").size(), 1u);
}

// A thread waiting on its handle's descriptor, with its next step 15 s
// away, takes a detector change to its filter and ends at the stop, each
// without the statistics step that would come with a timer's wake-up.
TEST_F(CaptureThreads, WaitingThreadWakesForADetectorChangeAndTheStop) {
    // Gives the fake handle a descriptor to wait on, so the worker sleeps in a wait instead of
    // polling at short intervals.
    fake_->set("selectable", 1);
    auto channel = std::make_shared<SegmentChannel>(16);
    auto stats = std::make_shared<CaptureStats>(eth0_);
    spawn_capture_worker(eth0_, library_, channel, running_, stats, detector_);
    auto wait_for = [](const std::function<bool()>& done) {
        // Longer than the 15 s statistics period on purpose: a missed wake-up still ends the wait
        // through the timer, and the extra statistics call then gives it away.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    ASSERT_TRUE(wait_for([&] { return stats->filter_text.get() == eth_tcp_; }));
    EXPECT_EQ(fake_->get("stats_calls"), 1);

    const std::vector<SocketKey> owned = {socket_key("10.0.0.2", 50000, "1.2.3.4", 7777)};
    detector_->set_owned_sockets(owned);
    EXPECT_TRUE(wait_for([&] { return stats->filter_text.get() == build_socket_filter(owned, kLinkEthernet); }));
    running_->stop_and_join();
    EXPECT_FALSE(stats->worker_active.load());
    // Still the single call from the first pass, so neither the filter change nor the stop had to
    // wait for the timer.
    EXPECT_EQ(fake_->get("stats_calls"), 1);
}

TEST_F(CaptureThreads, StartFailuresStopTheRunningFlag) {
    {
        testing::LogLines logs;
        // This path does not exist, so the start fails at loading. The error is kept for the
        // caller and logged once.
        PcapCapturer capturer(std::make_shared<SegmentChannel>(4), detector_, {"/nonexistent/libpcap.so"});
        start_capture(capturer);
        EXPECT_FALSE(capturer.running()->is_running());
        ASSERT_TRUE(capturer.startup_error());
        EXPECT_EQ(logs.matching(*capturer.startup_error()).size(), 1u);
    }
    testing::LogLines logs;
    // Here the library loads and the listing fails. The running flag is cleared again, as no
    // worker would be left to end.
    fake_->set("devices_mode", 1);
    PcapCapturer capturer(std::make_shared<SegmentChannel>(4), detector_, testing::fake_pcap_names("full"));
    start_capture(capturer);
    EXPECT_FALSE(capturer.running()->is_running());
    EXPECT_EQ(capturer.startup_error(), "pcap_findalldevs failed: no permission");
    EXPECT_EQ(logs.matching("Failed to list devices: pcap_findalldevs failed: no permission").size(), 1u);
    EXPECT_TRUE(capturer.stats_list()->snapshot().empty());
}

// Tunnel and loopback devices open at once, physical ones after the
// delay; devices without an address are left out; a second start while
// running changes nothing.
TEST_F(CaptureThreads, StartOpensVirtualDevicesFirst) {
    testing::LogLines logs;
    PcapCapturer capturer(std::make_shared<SegmentChannel>(64), detector_, testing::fake_pcap_names("full"));
    start_capture(capturer);
    // Kept to compare after the second start: the same object means that the first capture was not
    // replaced.
    auto running = capturer.running();
    EXPECT_TRUE(running->is_running());
    EXPECT_FALSE(capturer.startup_error());
    start_capture(capturer);
    EXPECT_EQ(capturer.running(), running);

    auto stats = capturer.stats_list()->snapshot();
    // The fake lists five devices. "any" has no address and is left out, and the order of the rest
    // stays, so index 1 is the loopback and index 2 the tunnel.
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(stats[0]->name, "eth0");
    EXPECT_EQ(stats[3]->name, "bad\xEF\xBF\xBD");
    EXPECT_EQ(logs.matching("Found 4 capture devices").size(), 1u);
    // The numbers in the log are positions in the reduced list, counted from zero.
    EXPECT_EQ(logs.matching("  [1] Loopback device (loopback=true, addresses=true, accelerator=-)").size(), 1u);
    EXPECT_EQ(logs.matching("  [2] tun0 (loopback=false, addresses=true, accelerator=VPN/tunnel)").size(), 1u);
    EXPECT_EQ(logs.matching("[ACCELERATOR] adapters present: VPN/tunnel \u2014 if the meter stays empty, the game "
                            "stream is most likely inside one of these")
                  .size(),
              1u);
    // Can be checked without waiting, because the virtual devices are marked active before
    // start_capture returns.
    EXPECT_TRUE(stats[1]->worker_active.load());
    EXPECT_TRUE(stats[2]->worker_active.load());
    EXPECT_FALSE(stats[0]->worker_active.load());  // physical: started later
    EXPECT_TRUE(logs.matching("Starting capture on physical device").empty());

    // Polls for the delayed start of the physical device with a limit, so the test does not depend
    // on the exact length of the delay.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logs.matching("Capture active on eth0").empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(logs.matching("Starting capture on physical device: eth0").size(), 1u);
    EXPECT_EQ(logs.matching("Capture active on eth0").size(), 1u);
    stop_capture(capturer);
    for (const auto& handle : capturer.stats_list()->snapshot()) EXPECT_FALSE(handle->worker_active.load());
    EXPECT_TRUE(logs.matching("Pseudo-device").empty());  // "any" has no address
}

TEST(ManualDevice, TrimmedChoiceStoredAndCleared) {
    CombatPortDetector detector;
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    };
    // Blanks are cut at both ends but kept inside, as in "Ethernet 1". The Unicode row has U+3000
    // in front and U+00A0 behind, which a trim for ASCII blanks would leave in place, so the
    // stored name would match no device.
    const std::vector<Case> cases = {
        {"  Ethernet 1\t", "Ethernet 1"},
        {"\xE3\x80\x80tun0\xC2\xA0", "tun0"},  // Unicode blanks
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"eth0", "eth0"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // One detector serves the whole table, so the rows without a stored name also show that an
        // earlier choice is cleared: the blank text follows "tun0", and the missing value follows
        // "eth0".
        set_manual_device_value(detector, c.given);
        EXPECT_EQ(detector.manual_device(), c.stored);
    }
}

}  // namespace
}  // namespace capture
