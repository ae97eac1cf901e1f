/*
 * Builds raw packets byte by byte: a TcpPacket describes the fields, ipv4_tcp() turns it into IPv4
 * bytes, and ethernet(), linux_sll() or linux_sll2() put a link-layer header in front. Multi-byte
 * numbers are written high byte first. The defaults describe an ordinary packet, and a test
 * changes single fields to bend it. Checksums are left at zero, so the results suit only parsers
 * that do not verify them.
 */
#pragma once
// Hand-made IPv4/TCP packets and link-layer wrappings for the capture tests.

#include <cstdint>
#include <iterator>
#include <vector>

namespace capture::testing {

using Bytes = std::vector<uint8_t>;

// Copied from one array: a brace list in the member's initialiser makes
// GCC 12 warn of an uninitialised read once the constructor is inlined.
inline Bytes default_payload() {
    static const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    return Bytes(std::begin(bytes), std::end(bytes));
}

struct TcpPacket {
    uint8_t src[4] = {10, 0, 0, 5};
    uint8_t dst[4] = {1, 2, 3, 4};
    uint16_t src_port = 50000;
    uint16_t dst_port = 7777;
    uint32_t seq = 0x01020304;
    uint32_t ack = 0xA0B0C0D0;
    uint8_t flags = 0x18;  // ACK | PSH
    Bytes payload = default_payload();
    uint8_t version = 4;
    int ip_header_words = 5;
    int tcp_header_words = 5;
    uint8_t protocol = 6;
    uint8_t fragment_hi = 0x40;  // don't fragment
    uint8_t fragment_lo = 0;
    // With the defaults the true total is 20 + 20 + 4 = 44; a delta of -10 writes 34 while all 44
    // bytes are still there.
    int total_length_delta = 0;  // added to the true total length
    // -1 is the off value because 0 is itself an offset byte that can be forced.
    int tcp_offset_override = -1;  // raw data-offset byte when >= 0
};

inline void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

inline Bytes ipv4_tcp(const TcpPacket& p) {
    const int ip_len = p.ip_header_words * 4;
    const int tcp_len = p.tcp_header_words * 4;
    const int total = ip_len + tcp_len + static_cast<int>(p.payload.size()) + p.total_length_delta;
    Bytes out;
    // Version 4 with 5 words gives 0x45. Fewer than 5 words shrinks this nibble and the stated
    // total, but the 20 fixed bytes are still written.
    out.push_back(static_cast<uint8_t>((p.version << 4) | (p.ip_header_words & 0x0F)));
    out.push_back(0);
    put16(out, static_cast<uint16_t>(total));
    put16(out, 0x1234);
    out.push_back(p.fragment_hi);
    out.push_back(p.fragment_lo);
    out.push_back(64);
    out.push_back(p.protocol);
    put16(out, 0);
    out.insert(out.end(), p.src, p.src + 4);
    out.insert(out.end(), p.dst, p.dst + 4);
    for (int i = 20; i < ip_len; ++i) out.push_back(0x01);  // NOP options
    put16(out, p.src_port);
    put16(out, p.dst_port);
    put32(out, p.seq);
    put32(out, p.ack);
    // The offset sits in the high four bits, so 5 words become 0x50.
    out.push_back(p.tcp_offset_override >= 0 ? static_cast<uint8_t>(p.tcp_offset_override)
                                             : static_cast<uint8_t>(p.tcp_header_words << 4));
    out.push_back(p.flags);
    put16(out, 0xFFFF);
    put16(out, 0);
    put16(out, 0);
    for (int i = 20; i < tcp_len; ++i) out.push_back(0x01);
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

inline Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each tag adds four bytes before the final type, so one tag makes an 18-byte header and two make
// 22.
inline Bytes ethernet(std::vector<uint16_t> types_before_ipv4, const Bytes& ip, uint16_t last_type = 0x0800) {
    Bytes out(12, 0xAA);  // two MAC addresses
    for (uint16_t tag : types_before_ipv4) {
        put16(out, tag);
        put16(out, 0x0064);  // tag control: VLAN 100
    }
    put16(out, last_type);
    return concat(out, ip);
}

inline Bytes linux_sll(const Bytes& ip, uint16_t protocol = 0x0800) {
    Bytes out = {0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
    put16(out, protocol);
    return concat(out, ip);
}

// Here the protocol comes first, unlike in linux_sll, and the header is 20 bytes long.
inline Bytes linux_sll2(const Bytes& ip, uint16_t protocol = 0x0800) {
    Bytes out;
    put16(out, protocol);
    put16(out, 0);
    put32(out, 2);  // interface index
    put16(out, 1);  // ARPHRD_ETHER
    out.push_back(0);
    out.push_back(6);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(i));
    return concat(out, ip);
}

}  // namespace capture::testing
