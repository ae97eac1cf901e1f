/*
 * Turns one captured packet into a TCP segment, and converts packet header times and IPv4
 * addresses to and from the forms used here. Both parse_captured_segment overloads send the bytes
 * through accept_packet, which finds the IPv4 header for the link type, checks the lengths of both
 * headers and yields views of them and of the payload; fill_segment then reads the fields out.
 * Nothing is written to a segment before these checks have passed. The views point into the
 * caller's bytes and own nothing.
 */
#include "capture/captured_segment.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "capture/byte_order.h"
#include "common/clock.h"

namespace capture {
namespace {

// Exclusive bounds in Unix milliseconds for believing a packet's own time; a zero header time
// falls back to the wall clock.
constexpr int64_t kPlausibleAfterMs = 1'000'000'000'000;
constexpr int64_t kPlausibleBeforeMs = 2'000'000'000'000;
constexpr int64_t kOneDayMs = 86'400'000;

// Bounds-checked big-endian reads over the captured bytes; every offset is
// signed 64-bit so arithmetic on header fields can never wrap. Inlined, the
// checks that the parser made already fold away.
class Bytes {
public:
    explicit Bytes(std::span<const uint8_t> data) : data_(data) {}

    int64_t size() const { return static_cast<int64_t>(data_.size()); }

    [[gnu::always_inline]] bool has(int64_t offset, int64_t count) const {
        // Compares against the space left instead of adding, which could overflow: with 60 bytes,
        // offset 58 and count 4, 4 exceeds 2 and the read is refused.
        return offset >= 0 && count >= 0 && offset <= size() && count <= size() - offset;
    }

    [[gnu::always_inline]] std::optional<uint8_t> u8(int64_t offset) const {
        if (!has(offset, 1)) return std::nullopt;
        return data_[static_cast<size_t>(offset)];
    }

    [[gnu::always_inline]] std::optional<uint16_t> u16(int64_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        auto at = static_cast<size_t>(offset);
        return static_cast<uint16_t>((data_[at] << 8) | data_[at + 1]);
    }

    [[gnu::always_inline]] std::optional<uint32_t> u32(int64_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        auto at = static_cast<size_t>(offset);
        return (uint32_t{data_[at]} << 24) | (uint32_t{data_[at + 1]} << 16) | (uint32_t{data_[at + 2]} << 8) |
               uint32_t{data_[at + 3]};
    }

    std::span<const uint8_t> slice(int64_t offset, int64_t count) const {
        if (!has(offset, count)) return {};
        return data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
    }

    // N bytes at `offset`, checked once; their fields are then read at
    // offsets fixed at compile time, with no further check.
    template <size_t N>
    [[gnu::always_inline]] std::optional<std::span<const uint8_t, N>> header(int64_t offset) const {
        if (!has(offset, static_cast<int64_t>(N))) return std::nullopt;
        return data_.subspan(static_cast<size_t>(offset)).template first<N>();
    }

private:
    std::span<const uint8_t> data_;
};

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;

bool is_vlan_tag(uint16_t ether_type) { return ether_type == kEtherVlan || ether_type == kEtherQinQ; }

// Offset of the IPv4 header behind the link layer, or absent.
std::optional<int64_t> ipv4_offset(int32_t link_type, const Bytes& bytes) {
    switch (link_type) {
        case kLinkNull:
        case kLinkLoop: {
            // Address family in the writer's byte order; 2 is IPv4 either way.
            auto family = bytes.u32(0);
            // The read is big-endian, so a little-endian writer's 02 00 00 00 arrives as
            // 0x02000000 and a big-endian writer's 00 00 00 02 as 2.
            if (!family || (*family != 0x02000000u && *family != 2u)) return std::nullopt;
            return 4;
        }
        case kLinkEthernet: {
            // The type field follows the two addresses; at most two VLAN tags.
            int64_t type_at = 12;
            // Each tag moves the type field on by four bytes: with none the IPv4 header starts at
            // 14, with one at 18, with two at 22. A third tag ends the loop without a result.
            for (int tags = 0; tags <= 2; ++tags) {
                auto ether_type = bytes.u16(type_at);
                if (!ether_type) return std::nullopt;
                if (*ether_type == kEtherIpv4) return type_at + 2;
                if (!is_vlan_tag(*ether_type)) return std::nullopt;
                type_at += 4;
            }
            return std::nullopt;
        }
        case kLinkRaw:
        case kLinkRawAlt:
        case kLinkRawFile:
        case kLinkIpv4:
            return 0;
        case kLinkLinuxSll: {
            // Cooked header of 16 bytes, protocol type in its last two.
            auto protocol = bytes.u16(14);
            if (!protocol || *protocol != kEtherIpv4) return std::nullopt;
            return 16;
        }
        case kLinkLinuxSll2: {
            // Cooked header of 20 bytes, protocol type first.
            if (!bytes.has(0, 20)) return std::nullopt;
            auto protocol = bytes.u16(0);
            if (!protocol || *protocol != kEtherIpv4) return std::nullopt;
            return 20;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// Whole milliseconds, the rest cut off: 1,700,000,000 seconds and 123,456 microseconds give
// 1,700,000,000,123. A time that overflows or lies outside the bounds is replaced by
// `wall_now_ms`, paired with false.
CaptureTime capture_time_from_header(int64_t seconds, int64_t microseconds, int64_t wall_now_ms) {
    int64_t t = 0;
    int64_t ms = 0;
    bool overflow = __builtin_mul_overflow(seconds, int64_t{1000}, &ms) ||
                    __builtin_add_overflow(ms, microseconds / 1000, &t);
    // The upper bound is the later of the fixed limit and one day past the wall clock, so packets
    // stay acceptable once the clock passes the fixed limit. If adding the day overflows, the
    // fixed limit stands.
    int64_t upper = kPlausibleBeforeMs;
    int64_t tomorrow = 0;
    if (!__builtin_add_overflow(wall_now_ms, kOneDayMs, &tomorrow)) upper = std::max(upper, tomorrow);
    if (!overflow && t > kPlausibleAfterMs && t < upper) return {t, true};
    return {wall_now_ms, false};
}

CaptureTime capture_time_from_header(int64_t seconds, int64_t microseconds) {
    // Tried first without reading the clock. The three-argument form never uses a lower upper
    // bound, so a time accepted here would get the same result there.
    int64_t t = 0;
    int64_t ms = 0;
    if (!__builtin_mul_overflow(seconds, int64_t{1000}, &ms) && !__builtin_add_overflow(ms, microseconds / 1000, &t) &&
        t > kPlausibleAfterMs && t < kPlausibleBeforeMs) {
        return {t, true};
    }
    return capture_time_from_header(seconds, microseconds, common::unix_time_ms());
}

namespace {

// The fixed parts of an accepted packet's headers, and its payload.
struct AcceptedPacket {
    std::span<const uint8_t, 20> ip;   // IPv4 header
    std::span<const uint8_t, 20> tcp;  // TCP header
    std::span<const uint8_t> payload;
};

std::optional<AcceptedPacket> accept_packet(int32_t link_type, const Bytes& bytes, EmptySegments empty) {
    const int64_t length = bytes.size();
    if (length < 4) return std::nullopt;
    auto ip_at = ipv4_offset(link_type, bytes);
    if (!ip_at) return std::nullopt;
    const int64_t o = *ip_at;

    // IPv4: version 4, header of at least 20 bytes, TCP, not a fragment,
    // the whole datagram captured, room for a minimal TCP header.
    const auto ip = bytes.header<20>(o);
    if (!ip) return std::nullopt;
    const uint8_t version_ihl = (*ip)[0];
    if ((version_ihl >> 4) != 4) return std::nullopt;
    // The low nibble counts four-byte words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24 with
    // options.
    const int64_t h = int64_t{version_ihl & 0x0F} * 4;
    if (h < 20) return std::nullopt;
    if ((*ip)[9] != 6) return std::nullopt;
    // The mask keeps the more-fragments bit and the high offset bits but ignores don't-fragment:
    // 0x40 passes, 0x20 is refused.
    if (((*ip)[6] & 0x3F) != 0 || (*ip)[7] != 0) return std::nullopt;
    const int64_t total = load_network<uint16_t, 2>(*ip);
    if (o + total > length) return std::nullopt;
    // The end comes from the IPv4 total length, not the capture, so link padding never counts as
    // payload: a 60-byte Ethernet frame with total 40 ends at 54. A total of 0 fails the next
    // test.
    const int64_t datagram_end = o + total;
    if (o + h + 20 > datagram_end) return std::nullopt;

    // TCP: data offset of at least five words, within the datagram.
    const int64_t p = o + h;
    const auto tcp = bytes.header<20>(p);
    if (!tcp || (*tcp)[12] < 0x50) return std::nullopt;
    const int64_t d = int64_t{(*tcp)[12] >> 4} * 4;
    if (p + d > datagram_end) return std::nullopt;

    const uint8_t flags = (*tcp)[13];
    auto payload = bytes.slice(p + d, datagram_end - (p + d));
    // Under DropUnlessSyn a segment without data is kept only if its SYN flag is set; bare
    // acknowledgements, and FIN or RST without data, are dropped.
    if (payload.empty() && (flags & kTcpSyn) == 0 && empty == EmptySegments::DropUnlessSyn) return std::nullopt;
    return AcceptedPacket{*ip, *tcp, payload};
}

// Sets every member but the device (a new member must be set here too).
void fill_segment(CapturedSegment& segment, const AcceptedPacket& packet, int64_t captured_at_ms,
                  PayloadBytes payload_bytes) {
    // The caller may pass a segment used before, so a clock value from the earlier packet must go.
    segment.capture_clock_ms.reset();
    segment.src_ip = load_network<uint32_t, 12>(packet.ip);
    segment.dst_ip = load_network<uint32_t, 16>(packet.ip);
    segment.src_port = load_network<uint16_t, 0>(packet.tcp);
    segment.dst_port = load_network<uint16_t, 2>(packet.tcp);
    segment.seq = load_network<uint32_t, 4>(packet.tcp);
    segment.ack = load_network<uint32_t, 8>(packet.tcp);
    segment.flags = packet.tcp[13];
    segment.captured_at_ms = captured_at_ms;
    if (payload_bytes == PayloadBytes::Lent) {
        segment.payload.lend(packet.payload);
    } else {
        segment.payload.assign(packet.payload.begin(), packet.payload.end());
    }
}

}  // namespace

std::optional<CapturedSegment> parse_captured_segment(int32_t link_type, std::span<const uint8_t> data,
                                                      int64_t captured_at_ms, EmptySegments empty,
                                                      PayloadBytes payload_bytes) {
    const Bytes bytes(data);
    const std::optional<AcceptedPacket> packet = accept_packet(link_type, bytes, empty);
    if (!packet) return std::nullopt;
    CapturedSegment segment;
    fill_segment(segment, *packet, captured_at_ms, payload_bytes);
    return segment;
}

bool parse_captured_segment(CapturedSegment& segment, int32_t link_type, std::span<const uint8_t> data,
                            int64_t captured_at_ms, EmptySegments empty, PayloadBytes payload_bytes) {
    const Bytes bytes(data);
    const std::optional<AcceptedPacket> packet = accept_packet(link_type, bytes, empty);
    // Returning before fill_segment leaves the caller's segment as it was, so after false it may
    // still hold an earlier packet.
    if (!packet) return false;
    fill_segment(segment, *packet, captured_at_ms, payload_bytes);
    return true;
}

// The highest byte is printed first. Fifteen characters fit the longest result, four three-digit
// parts and three dots; there is no terminator, so the length is passed on.
std::string format_ipv4(uint32_t address) {
    // Without a stream: flow keys and replay endpoints ask for it often.
    char text[15];
    size_t length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xFFu;
        if (shift != 24) text[length++] = '.';
        if (part >= 100) text[length++] = static_cast<char>('0' + part / 100);
        if (part >= 10) text[length++] = static_cast<char>('0' + part / 10 % 10);
        text[length++] = static_cast<char>('0' + part % 10);
    }
    return std::string(text, length);
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    uint32_t address = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        size_t start = at;
        uint32_t value = 0;
        // At most three digits are taken, so the value cannot overflow; a fourth is then met where
        // a dot or the end is required, and fails.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
        }
        size_t digits = at - start;
        // A lone 0 is fine, but 01 is refused, so each address has one accepted spelling, the one
        // format_ipv4 writes.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        address = (address << 8) | value;
    }
    if (at != text.size()) return std::nullopt;
    return address;
}

}  // namespace capture
