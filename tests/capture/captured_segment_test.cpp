/*
 * Checks the parser that turns one captured frame into a TCP segment, along with its helpers for
 * header times and IPv4 text. Frames are built by the fixture helpers, bent in one respect per
 * table row, and passed through the link layer, IPv4 and TCP checks in turn. Other tests pin down
 * who owns the payload bytes and what survives when a segment object is reused. Truncated and
 * randomly damaged frames are parsed from exact-size buffers to show that reads stay inside them.
 */
#include "capture/captured_segment.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "common/clock.h"

#include "frames.h"

namespace capture {
namespace {

using testing::Bytes;
using testing::TcpPacket;
using testing::ipv4_tcp;

constexpr int64_t kAt = 1'700'000'000'123;

std::optional<CapturedSegment> parse(int32_t link, const Bytes& bytes) {
    // An exact-size heap copy, so a read past the end is caught by the sanitizer.
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // The heap copy is freed on return, so this relies on the default mode, in which the segment
    // holds its own payload bytes. A lent payload would dangle here.
    return parse_captured_segment(link, std::span<const uint8_t>(copy.get(), bytes.size()), kAt);
}

// Puts the four-byte address family of the null and loop link types before the packet. Family 2
// becomes 02 00 00 00 in little-endian order and 00 00 00 02 in big-endian order.
Bytes null_family(uint32_t family, bool little_endian, const Bytes& ip) {
    Bytes out;
    for (int i = 0; i < 4; ++i) {
        int shift = little_endian ? 8 * i : 8 * (3 - i);
        out.push_back(static_cast<uint8_t>(family >> shift));
    }
    return testing::concat(out, ip);
}

struct LinkCase {
    const char* name;
    int32_t link;
    Bytes frame;
    bool accepted;
};

TEST(ParseCapturedSegment, LinkLayers) {
    const Bytes ip = ipv4_tcp({});
    // Null and loop frames are accepted with the family in either byte order, but 0x0200 gives 00
    // 02 00 00, which is 2 in neither. Up to two VLAN tags are skipped, and a third is refused.
    // The type after the last tag must still be IPv4.
    const std::vector<LinkCase> cases = {
        {"null, family little-endian", kLinkNull, null_family(2, true, ip), true},
        {"null, family big-endian", kLinkNull, null_family(2, false, ip), true},
        {"loop, family little-endian", kLinkLoop, null_family(2, true, ip), true},
        {"loop, family big-endian", kLinkLoop, null_family(2, false, ip), true},
        {"null, IPv6 family", kLinkNull, null_family(30, true, ip), false},
        {"null, family 2 in the wrong bytes", kLinkNull, null_family(0x0200, true, ip), false},
        {"ethernet", kLinkEthernet, testing::ethernet({}, ip), true},
        {"ethernet, one 802.1Q tag", kLinkEthernet, testing::ethernet({0x8100}, ip), true},
        {"ethernet, one 802.1ad tag", kLinkEthernet, testing::ethernet({0x88A8}, ip), true},
        {"ethernet, 802.1ad then 802.1Q", kLinkEthernet, testing::ethernet({0x88A8, 0x8100}, ip), true},
        {"ethernet, three tags", kLinkEthernet, testing::ethernet({0x88A8, 0x8100, 0x8100}, ip), false},
        {"ethernet, IPv6 type", kLinkEthernet, testing::ethernet({}, ip, 0x86DD), false},
        {"ethernet, tag then ARP", kLinkEthernet, testing::ethernet({0x8100}, ip, 0x0806), false},
        {"raw 12", kLinkRaw, ip, true},
        {"raw 14", kLinkRawAlt, ip, true},
        {"raw 101", kLinkRawFile, ip, true},
        {"ipv4 228", kLinkIpv4, ip, true},
        {"linux cooked", kLinkLinuxSll, testing::linux_sll(ip), true},
        {"linux cooked, IPv6", kLinkLinuxSll, testing::linux_sll(ip, 0x86DD), false},
        {"linux cooked v2", kLinkLinuxSll2, testing::linux_sll2(ip), true},
        {"linux cooked v2, ARP", kLinkLinuxSll2, testing::linux_sll2(ip, 0x0806), false},
        {"unknown link type", 147, ip, false},
        {"negative link type", -1, ip, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segment = parse(c.link, c.frame);
        ASSERT_EQ(segment.has_value(), c.accepted);
        if (!segment) continue;
        EXPECT_EQ(segment->src_ip, capture::parse_ipv4("10.0.0.5"));
        EXPECT_EQ(segment->dst_ip, capture::parse_ipv4("1.2.3.4"));
        EXPECT_EQ(segment->src_port, 50000);
        EXPECT_EQ(segment->dst_port, 7777);
        EXPECT_EQ(segment->seq, 0x01020304u);
        EXPECT_EQ(segment->ack, 0xA0B0C0D0u);
        EXPECT_EQ(segment->flags, 0x18);
        EXPECT_EQ(segment->captured_at_ms, kAt);
        // The parser leaves the device and the capture clock unset; it knows only the bytes and
        // the time it was handed.
        EXPECT_FALSE(segment->device);
        EXPECT_FALSE(segment->capture_clock_ms);
        EXPECT_EQ(segment->payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    }
}

// The default payload size matches the four bytes of the default packet, so only rows that change
// the payload length state it.
struct PacketCase {
    const char* name;
    TcpPacket packet;
    bool accepted;
    size_t payload_size = 4;
};

// Starts from the default packet and applies one change, so a refused row can be traced to that
// change alone.
TcpPacket with(auto change) {
    TcpPacket p;
    change(p);
    return p;
}

TEST(ParseCapturedSegment, Ipv4AndTcpChecks) {
    // In the fragment byte, 0xC0 holds only the reserved and don't-fragment bits, 0x20 is
    // more-fragments, and 0x41 carries a high offset bit. A TCP offset of 0x40 means 4 words or 16
    // bytes, below the minimum of 20. 0x60 means 24 bytes, which swallows the four payload bytes
    // exactly. That row sets SYN because an empty segment without it is dropped, and the row
    // without room for TCP sets it so that the missing byte is the only cause.
    const std::vector<PacketCase> cases = {
        {"plain", {}, true},
        {"IPv4 options", with([](TcpPacket& p) { p.ip_header_words = 6; }), true},
        {"longest IPv4 header", with([](TcpPacket& p) { p.ip_header_words = 15; }), true},
        {"IPv4 header below 20 bytes", with([](TcpPacket& p) { p.ip_header_words = 4; }), false},
        {"version 6", with([](TcpPacket& p) { p.version = 6; }), false},
        {"UDP", with([](TcpPacket& p) { p.protocol = 17; }), false},
        {"don't fragment and reserved bits ignored", with([](TcpPacket& p) { p.fragment_hi = 0xC0; }), true},
        {"more fragments", with([](TcpPacket& p) { p.fragment_hi = 0x20; }), false},
        {"fragment offset low byte", with([](TcpPacket& p) { p.fragment_hi = 0; p.fragment_lo = 1; }), false},
        {"fragment offset high bits", with([](TcpPacket& p) { p.fragment_hi = 0x41; }), false},
        {"total length beyond the capture", with([](TcpPacket& p) { p.total_length_delta = 1; }), false},
        {"total length cuts the payload", with([](TcpPacket& p) { p.total_length_delta = -2; }), true, 2},
        {"total length without room for TCP",
         with([](TcpPacket& p) { p.payload.clear(); p.total_length_delta = -1; p.flags = kTcpSyn; }), false},
        {"TCP options", with([](TcpPacket& p) { p.tcp_header_words = 8; }), true},
        {"TCP data offset below five words", with([](TcpPacket& p) { p.tcp_offset_override = 0x40; }), false},
        {"TCP data offset past the datagram", with([](TcpPacket& p) { p.tcp_offset_override = 0xF0; }), false},
        {"TCP header reaching exactly the end",
         with([](TcpPacket& p) { p.tcp_offset_override = 0x60; p.flags = kTcpSyn; }), true, 0},
        {"bare ACK", with([](TcpPacket& p) { p.payload.clear(); p.flags = kTcpAck; }), false},
        {"bare FIN", with([](TcpPacket& p) { p.payload.clear(); p.flags = kTcpFin | kTcpAck; }), false},
        {"bare RST", with([](TcpPacket& p) { p.payload.clear(); p.flags = kTcpRst; }), false},
        {"SYN without payload", with([](TcpPacket& p) { p.payload.clear(); p.flags = kTcpSyn; }), true, 0},
        {"SYN-ACK without payload", with([](TcpPacket& p) { p.payload.clear(); p.flags = kTcpSyn | kTcpAck; }),
         true, 0},
        {"FIN with payload", with([](TcpPacket& p) { p.flags = kTcpFin | kTcpAck; }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segment = parse(kLinkRaw, ipv4_tcp(c.packet));
        ASSERT_EQ(segment.has_value(), c.accepted);
        if (!segment) continue;
        EXPECT_EQ(segment->flags, c.packet.flags);
        // The size has to be settled first, since the comparison below reads that many bytes from
        // the original packet. For the shortened datagram it compares only the first two.
        ASSERT_EQ(segment->payload.size(), c.payload_size);
        EXPECT_TRUE(std::equal(segment->payload.begin(), segment->payload.end(), c.packet.payload.begin()));
    }
}

TEST(ParseCapturedSegment, PaddingAfterTheDatagramIsNotPayload) {
    // The payload ends where the IPv4 total length says, not where the frame does. Going by the
    // frame size would give 16 bytes here instead of 4.
    Bytes frame = testing::ethernet({}, ipv4_tcp({}));
    frame.insert(frame.end(), 12, 0x00);  // Ethernet minimum-size padding
    auto segment = parse(kLinkEthernet, frame);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

// A lent payload views the reader's buffer; copies and own() take bytes of
// their own, so a kept segment survives the buffer's next packet.
TEST(SegmentPayload, LentBytesStayLentOnlyUntilCopiedOrOwned) {
    // The buffer is passed to the parser directly, not through the parse helper, because the lent
    // view must point at memory that lives as long as the test.
    Bytes buffer = testing::ethernet({}, ipv4_tcp({}));
    auto lent = parse_captured_segment(kLinkEthernet, buffer, kAt, EmptySegments::DropUnlessSyn, PayloadBytes::Lent);
    auto copied = parse_captured_segment(kLinkEthernet, buffer, kAt);
    ASSERT_TRUE(lent && copied);
    EXPECT_TRUE(lent->payload.is_lent());
    EXPECT_FALSE(copied->payload.is_lent());
    // The payload is the last four bytes of the frame, so equal addresses prove that nothing was
    // copied.
    EXPECT_EQ(lent->payload.data(), buffer.data() + buffer.size() - 4);

    CapturedSegment moved = std::move(*lent);  // a move keeps the view
    EXPECT_TRUE(moved.payload.is_lent());
    // Both ways of detaching have to happen before the buffer is overwritten below; done later,
    // they would only preserve the zeros.
    CapturedSegment copy = moved;
    CapturedSegment owned = moved;
    owned.payload.own();
    CapturedSegment owned_moved = std::move(owned);  // owned bytes stay put when moved
    EXPECT_FALSE(copy.payload.is_lent() || owned_moved.payload.is_lent());

    std::fill(buffer.end() - 4, buffer.end(), 0x00);  // the reader's next packet
    // The lent view now shows the new contents, which is what a segment kept without own() or a
    // copy would see.
    EXPECT_EQ(moved.payload, (Bytes{0, 0, 0, 0}));
    for (const CapturedSegment* kept : {&*copied, &copy, &owned_moved}) {
        EXPECT_EQ(kept->payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    }
    copy = owned_moved;
    EXPECT_EQ(copy.payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    // Assigning from an owned payload must duplicate the bytes. Equal addresses would mean that
    // two segments share one buffer.
    EXPECT_NE(copy.payload.data(), owned_moved.payload.data());
}

TEST(ParseCapturedSegment, AddressesAndNumbersAreReadInNetworkOrder) {
    TcpPacket p;
    // The braced list lives only until the end of the full expression, so it is copied within the
    // same statement.
    std::copy_n(std::begin({uint8_t{192}, uint8_t{168}, uint8_t{0}, uint8_t{255}}), 4, p.src);
    std::copy_n(std::begin({uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}}), 4, p.dst);
    // Port 65535 reads the same in either byte order, so it is the port of 1 that exposes a swap:
    // it would come out as 256.
    p.src_port = 65535;
    p.dst_port = 1;
    p.seq = 0xFFFFFFFF;
    p.ack = 0;
    auto segment = parse(kLinkRaw, ipv4_tcp(p));
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->src_ip, 0xC0A800FFu);  // 192.168.0.255 in host order
    EXPECT_EQ(segment->dst_ip, 0u);
    EXPECT_EQ(segment->src_port, 65535);
    EXPECT_EQ(segment->dst_port, 1);
    EXPECT_EQ(segment->seq, 0xFFFFFFFFu);
    EXPECT_EQ(segment->ack, 0u);
}

TEST(ParseCapturedSegment, ParsingIntoAKeptSegmentKeepsOnlyItsDevice) {
    // A reader fills one segment per packet: nothing of the previous packet
    // but the device may survive, and a refused packet leaves it as it was.
    CapturedSegment kept;
    kept.device = "file:previous.pcap";
    kept.capture_clock_ms = 42;
    // The old payload is longer than the new one, which is empty, so leftover bytes would be
    // noticed.
    kept.payload = SegmentPayload(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    const Bytes syn = ipv4_tcp(with([](TcpPacket& p) {
        p.flags = kTcpSyn;
        p.payload = {};
    }));
    ASSERT_TRUE(parse_captured_segment(kept, kLinkRaw, syn, kAt, EmptySegments::Keep, PayloadBytes::Lent));
    // A parse into a new segment is the reference. The device is left out of the comparison
    // because it is the one field meant to differ.
    const auto fresh = parse(kLinkRaw, syn);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(kept.device, "file:previous.pcap");
    EXPECT_EQ(kept.capture_clock_ms, std::nullopt);
    EXPECT_TRUE(kept.payload.empty());
    EXPECT_EQ(std::tie(kept.src_ip, kept.dst_ip, kept.src_port, kept.dst_port, kept.seq, kept.ack, kept.flags,
                       kept.captured_at_ms),
              std::tie(fresh->src_ip, fresh->dst_ip, fresh->src_port, fresh->dst_port, fresh->seq, fresh->ack,
                       fresh->flags, fresh->captured_at_ms));

    const Bytes udp = ipv4_tcp(with([](TcpPacket& p) { p.protocol = 17; }));
    // The refused packet carries a later time, so a parser that wrote the time before finishing
    // its checks would be caught by the next line.
    EXPECT_FALSE(parse_captured_segment(kept, kLinkRaw, udp, kAt + 1, EmptySegments::Keep, PayloadBytes::Lent));
    EXPECT_EQ(kept.captured_at_ms, kAt);
    EXPECT_EQ(kept.flags, kTcpSyn);
}

TEST(ParseCapturedSegment, EveryTruncationIsRefused) {
    // Cut every wrapping at every length short of complete: never accepted,
    // never read past the end.
    const Bytes ip = ipv4_tcp({});
    const std::vector<std::pair<int32_t, Bytes>> frames = {
        {kLinkNull, null_family(2, true, ip)},
        {kLinkEthernet, testing::ethernet({0x88A8, 0x8100}, ip)},
        {kLinkRaw, ip},
        {kLinkLinuxSll, testing::linux_sll(ip)},
        {kLinkLinuxSll2, testing::linux_sll2(ip)},
    };
    for (const auto& [link, frame] : frames) {
        // Cut 0 is the empty frame. Cuts inside the payload are refused as well, because the IPv4
        // total length then runs past the captured bytes.
        for (size_t cut = 0; cut < frame.size(); ++cut) {
            Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(parse(link, prefix)) << "link " << link << " cut at " << cut;
        }
        // The complete frame must pass, otherwise the refusals above could come from a badly built
        // frame.
        EXPECT_TRUE(parse(link, frame)) << "link " << link;
    }
}

TEST(ParseCapturedSegment, RandomDamageNeverEscapesTheBuffer) {
    // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::mt19937 random(20240601);
    // Headers longer than the minimum, 28 bytes for IPv4 and 36 for TCP, give the damage some
    // option bytes to hit too.
    const Bytes ip = ipv4_tcp(with([](TcpPacket& p) { p.ip_header_words = 7; p.tcp_header_words = 9; }));
    const std::vector<std::pair<int32_t, Bytes>> frames = {
        {kLinkNull, null_family(2, false, ip)},
        {kLinkEthernet, testing::ethernet({0x8100}, ip)},
        {kLinkIpv4, ip},
        {kLinkLinuxSll2, testing::linux_sll2(ip)},
    };
    for (int round = 0; round < 20'000; ++round) {
        const auto& [link, original] = frames[static_cast<size_t>(round) % frames.size()];
        Bytes frame = original;
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            frame[random() % frame.size()] = static_cast<uint8_t>(random());
        }
        // The new length is anything from 0 to seven bytes more than the original, so frames are
        // cut short as well as padded.
        frame.resize(random() % (frame.size() + 8), 0x5A);
        auto segment = parse(link, frame);
        // Damage may leave a frame valid, so either outcome is fine. The main check is that the
        // exact-size copy made in parse is not overrun.
        if (segment) {
            EXPECT_LE(segment->payload.size(), frame.size());
        }
    }
}

struct TimeCase {
    const char* name;
    int64_t seconds;
    int64_t microseconds;
    int64_t wall;
    int64_t expected;
    bool used;
};

TEST(CaptureTimeFromHeader, PlausibleHeaderTimesAreUsed) {
    constexpr int64_t wall = 1'765'000'000'000;
    // The time is seconds * 1000 plus microseconds / 1000, so 123'456 adds 123 and -999 adds 0.
    // Both fixed bounds are exclusive, and a rejected time is replaced by the wall clock. In the
    // last row the limit is 2'100'000'000'000 plus 86'400'000; the header is two days ahead and so
    // falls outside it.
    const std::vector<TimeCase> cases = {
        {"ordinary", 1'700'000'000, 123'456, wall, 1'700'000'000'123, true},
        {"exactly 1e12 ms", 1'000'000'000, 0, wall, wall, false},
        {"just above 1e12 ms", 1'000'000'000, 1'000, wall, 1'000'000'000'001, true},
        {"exactly 2e12 ms", 2'000'000'000, 0, wall, wall, false},
        {"just below 2e12 ms", 1'999'999'999, 999'999, wall, 1'999'999'999'999, true},
        {"zero", 0, 0, wall, wall, false},
        {"negative microseconds truncate toward zero", 1'700'000'000, -999, wall, 1'700'000'000'000, true},
        {"seconds overflow", INT64_MAX / 10, 0, wall, wall, false},
        // Past 2e12 ms the bound follows the wall clock, one day ahead.
        {"after 2033", 2'050'000'000, 0, 2'100'000'000'000, 2'050'000'000'000, true},
        {"more than a day ahead after 2033", 2'100'172'800, 0, 2'100'000'000'000, 2'100'000'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto time = capture_time_from_header(c.seconds, c.microseconds, c.wall);
        EXPECT_EQ(time.captured_at_ms, c.expected);
        EXPECT_EQ(time.header_time_used, c.used);
    }
}

TEST(CaptureTimeFromHeader, TheWallClockIsReadOnlyWhenTheHeaderTimeDoesNotSettleIt) {
    EXPECT_EQ(capture_time_from_header(1'999'999'999, 999'999).captured_at_ms, 1'999'999'999'999);
    EXPECT_TRUE(capture_time_from_header(1'000'000'000, 1'000).header_time_used);
    // The parser reads the clock itself here, so its value is bracketed by two readings. Equal
    // values are allowed, as all three can fall in the same millisecond.
    const int64_t before = common::unix_time_ms();
    const CaptureTime zero = capture_time_from_header(0, 0);
    const int64_t after = common::unix_time_ms();
    EXPECT_FALSE(zero.header_time_used);
    EXPECT_GE(zero.captured_at_ms, before);
    EXPECT_LE(zero.captured_at_ms, after);
}

TEST(Ipv4Text, StrictDottedDecimal) {
    EXPECT_EQ(format_ipv4(0x0A000005), "10.0.0.5");
    EXPECT_EQ(format_ipv4(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(format_ipv4(0x64000A01), "100.0.10.1");
    for (uint32_t part = 0; part < 256; ++part) {  // every part value, in every place
        const uint32_t address = part << 24 | (255 - part) << 16 | part << 8 | (part * 7 % 256);
        EXPECT_EQ(parse_ipv4(format_ipv4(address)), address) << format_ipv4(address);
        EXPECT_EQ(format_ipv4(address), std::to_string(part) + "." + std::to_string(255 - part) + "." +
                                            std::to_string(part) + "." + std::to_string(part * 7 % 256));
    }
    // The longest valid address has 15 characters, so the rows of that length get past a plain
    // length check and must fail on their content.
    const std::vector<std::pair<const char*, std::optional<uint32_t>>> cases = {
        {"10.0.0.5", 0x0A000005},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1000.2.3.4", std::nullopt},
        {"010.020.030.040", std::nullopt},  // 15 characters, leading zeros
        {"0010.20.30.40.5", std::nullopt},
        {"100.100.100.1000", std::nullopt},  // 16 characters
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ipv4(text), expected) << text;
}

}  // namespace
}  // namespace capture
