#include "capture/pcap_capturer.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "fake_pcap.h"
#include "frames.h"
#include "log_lines.h"

namespace capture {
namespace {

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
    EXPECT_FALSE(stats.last_activity.get());
}

TEST(ListCaptureDevices, InLibraryOrderWithAddressesAndFlags) {
    auto library = load_fake("full");
    ASSERT_TRUE(library);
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
    EXPECT_FALSE(d[3].has_addresses);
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
        EXPECT_EQ(classify_accelerator_adapter({c.name, c.description, true, false}), c.label)
            << c.name << " / " << c.description;
    }
}

TEST(IsVirtualAdapter, LoopbackTunnelsAndAccelerators) {
    EXPECT_TRUE(is_virtual_adapter({"lo", "", true, true}));
    EXPECT_TRUE(is_virtual_adapter({"\\Device\\NPF_Loopback", "Adapter for loopback traffic capture", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "TAP-Windows Adapter V9", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "WireGuard Tunnel", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"tun0", "", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"wg0", "", true, false}));
    EXPECT_TRUE(is_virtual_adapter({"{GUID}", "ExitLag", true, false}));
    EXPECT_FALSE(is_virtual_adapter({"eth0", "", true, false}));
    EXPECT_FALSE(is_virtual_adapter({"{GUID}", "Intel(R) Ethernet Connection", true, false}));
}

class OpenCaptureDevice : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = load_fake("full");
        ASSERT_TRUE(library_);
        fake_ = std::make_unique<testing::FakePcap>("full");
        fake_->set_timestamp_types({0, 3, 4});  // what Linux offers
    }

    struct Outcome {
        bool ok = false;
        bool synchronized = false;
        std::string error;
        std::vector<std::string> clock_lines;
    };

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
    EXPECT_EQ(fake_->get("last_tstamp_type"), 0);
    EXPECT_EQ(fake_->get("buffer_size"), 8 * 1024 * 1024);
    EXPECT_EQ(fake_->get("immediate"), 1);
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
        int hi, lo;
        int list_count;  // < 0 or > 64: absent; otherwise the listed types below
        std::vector<int> listed;
        int chosen;  // -1: fallback
        const char* words;
    };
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
        const char* key;
        int rc;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"snaplen_rc", -1, "reason=snaplen status=-1: fake failure;"},
        {"promisc_rc", -4, "reason=promisc status=-4: fake failure;"},
        {"timeout_rc", -3, "reason=timeout status=-3: fake failure;"},
        {"tstamp_rc", 3, "reason=timestamp status=3: fake failure;"},
        {"buffer_rc", -4, "reason=buffer status=-4: fake failure;"},
        {"immediate_rc", -4, "reason=immediate status=-4: fake failure;"},
        {"activate_rc", 2, "reason=activate status=2: fake failure;"},  // a warning counts as failure
        {"activate_rc", -8, "reason=activate status=-8: fake failure;"},
        {"create_fails", 1, "reason=cannot create;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.rc));
        fake_->set(c.key, c.rc);
        fake_->set("close_calls", 0);
        auto out = open();
        fake_->set(c.key, 0);
        ASSERT_TRUE(out.ok);
        EXPECT_FALSE(out.synchronized);
        ASSERT_EQ(out.clock_lines.size(), 1u);
        EXPECT_NE(out.clock_lines[0].find("[CAPTURE_CLOCK] device=eth0 synchronized=false " + std::string(c.reason) +
                                          " Global echo latency unavailable on this handle"),
                  std::string::npos)
            << out.clock_lines[0];
        EXPECT_EQ(fake_->get("close_calls"), std::string(c.key) == "create_fails" ? 0 : 1);
    }
}

TEST_F(OpenCaptureDevice, ErrorsOfBothPaths) {
    fake_->set("geterr_null", 1);
    fake_->set("activate_rc", -1);
    auto no_text = open();
    EXPECT_NE(no_text.clock_lines.at(0).find("reason=activate status=-1: pcap error unavailable;"), std::string::npos);

    fake_->set("open_live_fails", 1);
    auto failed = open();
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "pcap_open_live failed: no such device");

    fake_->set("create_calls", 0);
    fake_->set("open_live_calls", 0);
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
        EXPECT_NE(types[0].find("[CAPTURE_CLOCK_TYPES] device=\"eth0\" enumeration_api=false preferred=2"),
                  std::string::npos);
    }
    {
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
    auto none = read(true, channel);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (int rc : {-1, -2}) {
        fake_->push_packet(rc);
        auto error = read(true, channel);
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error(), "pcap_next_ex ret=" + std::to_string(rc));
    }
    EXPECT_EQ(stats_.packets_seen.load(), 0u);
}

TEST_F(ReadCapturedPacket, SegmentsCarryDeviceTimesAndCounters) {
    common::BoundedChannel<CapturedSegment> channel(16);
    const int64_t a_second_ago = common::unix_time_ms() - 1'000;
    const auto frame = testing::ethernet({}, testing::ipv4_tcp({}));
    fake_->push_packet(1, a_second_ago / 1000, (a_second_ago % 1000) * 1000 + 999, frame);
    fake_->push_packet(1, a_second_ago / 1000, 0, frame);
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
    EXPECT_NEAR(static_cast<double>(*counter_now - *synced->capture_clock_ms), 1'000.0, 500.0);

    auto plain = channel.try_receive();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->capture_clock_ms);  // not a synchronized handle
    EXPECT_FALSE(channel.try_receive());
}

TEST_F(ReadCapturedPacket, FullChannelDropsAndCounts) {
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
    for (int i = 0; i < 2'001; ++i) {
        fake_->push_packet(1, 5, 0, frame);  // implausible header time
        ASSERT_TRUE(read(true, channel).value());
        while (channel.try_receive()) {
        }
    }
    auto lines = logs.matching("[CAPTURE_CLOCK_INVALID]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[CAPTURE_CLOCK_INVALID] device=Ethernet 1 captured_at_ms="), std::string::npos);
    EXPECT_NE(lines[0].find(" wall_ms="), std::string::npos);
}

}  // namespace
}  // namespace capture
