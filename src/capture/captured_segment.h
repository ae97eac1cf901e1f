#pragma once
// One accepted TCP segment as the capture threads hand it to the dispatcher,
// and the parser that strips the link layer, IPv4 and TCP headers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace capture {

struct CapturedSegment {
    std::optional<std::string> device;  // the capture device's display name
    std::string src_ip;                 // dotted decimal
    std::string dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;  // TCP header byte 13
    int64_t captured_at_ms = 0;
    std::optional<int64_t> capture_clock_ms;
    std::vector<uint8_t> payload;
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

// Data-link types the parser understands.
inline constexpr int32_t kLinkNull = 0;
inline constexpr int32_t kLinkEthernet = 1;
inline constexpr int32_t kLinkRaw = 12;
inline constexpr int32_t kLinkRawAlt = 14;
inline constexpr int32_t kLinkRawFile = 101;
inline constexpr int32_t kLinkLoop = 108;
inline constexpr int32_t kLinkLinuxSll = 113;
inline constexpr int32_t kLinkIpv4 = 228;
inline constexpr int32_t kLinkLinuxSll2 = 276;

struct CaptureTime {
    int64_t captured_at_ms = 0;
    bool header_time_used = false;
};

// The capture time of a packet from its header time stamp. A header time
// outside (1e12, upper) ms is implausible and replaced by `wall_now_ms`;
// upper is 2e12 ms, or one day past the wall clock once that lies later.
CaptureTime capture_time_from_header(int64_t seconds, int64_t microseconds, int64_t wall_now_ms);

// Parses one captured packet of the given data-link type into a segment
// (without device and capture-clock reading). Absent for anything that is
// not an unfragmented, completely captured IPv4 TCP segment, and for empty
// segments without SYN unless `empty` keeps them (reading a capture file
// needs the closing FIN and RST).
enum class EmptySegments : uint8_t { DropUnlessSyn, Keep };

std::optional<CapturedSegment> parse_captured_segment(int32_t link_type, std::span<const uint8_t> bytes,
                                                      int64_t captured_at_ms,
                                                      EmptySegments empty = EmptySegments::DropUnlessSyn);

// Dotted-decimal text of an address given in host order (a.b.c.d = a<<24 | ...).
std::string format_ipv4(uint32_t address);

// Strict dotted IPv4 (four decimal parts 0-255, no leading zeros, at most
// 15 characters); absent otherwise.
std::optional<uint32_t> parse_ipv4(std::string_view text);

}  // namespace capture
