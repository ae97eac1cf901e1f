#pragma once
// Writes classic pcap files (little-endian, microsecond time stamps) of
// hand-made IPv4/TCP packets, for tests that read captures from files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.h"

namespace capture::testing {

inline constexpr int32_t kPcapLinkEthernet = 1;
inline constexpr int32_t kPcapLinkRaw = 101;
inline constexpr int32_t kPcapLinkIpv4 = 228;

// One record of a capture file.
struct PcapRecord {
    int64_t seconds = 1'700'000'000;
    int64_t microseconds = 0;
    Bytes bytes;  // link-layer frame
    // Length on the wire; the stored length when absent.
    std::optional<uint32_t> original_length;
};

// An IPv4/TCP packet wrapped for the link type: an Ethernet header for 1,
// nothing for the raw IPv4 types 101 and 228.
inline Bytes link_frame(int32_t link_type, const TcpPacket& packet) {
    const Bytes ip = ipv4_tcp(packet);
    if (link_type == kPcapLinkEthernet) return ethernet({}, ip);
    return ip;
}

inline void put_le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_le16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The whole file: global header (version 2.4, snap length 262,144) and records.
inline Bytes pcap_file_bytes(int32_t link_type, const std::vector<PcapRecord>& records) {
    Bytes out;
    put_le32(out, 0xA1B2C3D4);
    put_le16(out, 2);
    put_le16(out, 4);
    put_le32(out, 0);  // time zone
    put_le32(out, 0);  // accuracy
    put_le32(out, 262'144);
    put_le32(out, static_cast<uint32_t>(link_type));
    for (const auto& r : records) {
        put_le32(out, static_cast<uint32_t>(r.seconds));
        put_le32(out, static_cast<uint32_t>(r.microseconds));
        put_le32(out, static_cast<uint32_t>(r.bytes.size()));
        put_le32(out, r.original_length.value_or(static_cast<uint32_t>(r.bytes.size())));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

inline void write_file_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_pcap_file(const std::filesystem::path& path, int32_t link_type,
                            const std::vector<PcapRecord>& records) {
    write_file_bytes(path, pcap_file_bytes(link_type, records));
}

}  // namespace capture::testing
