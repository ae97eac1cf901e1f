#pragma once
// How the capture names a game connection: the socket as the TCP table lists
// it, and the flow as seen on the wire.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/captured_segment.h"

namespace capture {

// One TCP connection of a game process, as the TCP table lists it.
// Addresses in host order (a.b.c.d = a<<24 | b<<16 | c<<8 | d).
struct SocketKey {
    uint32_t pid = 0;
    std::optional<uint64_t> start;  // process creation time, 100 ns units since 1601
    uint32_t local = 0;
    uint16_t local_port = 0;
    uint32_t remote = 0;
    uint16_t remote_port = 0;

    bool operator==(const SocketKey&) const = default;
};

// Keyed per process, so peers cannot pick colliding keys.
struct SocketKeyHash {
    size_t operator()(const SocketKey& key) const;
};

// A flow as seen on the wire.
struct FlowKey {
    std::optional<std::string> src_ip;
    std::optional<std::string> dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    std::optional<std::string> device;

    bool operator==(const FlowKey&) const = default;
};

FlowKey flow_key_of(const CapturedSegment& segment);

// Dotted-decimal text of an address, absent when the address is.
std::optional<std::string> address_text(std::optional<uint32_t> address);

enum class SegmentDirection : uint8_t { ServerToClient, ClientToServer };

// Direction of a segment relative to a socket; absent when it belongs to
// neither direction (absent addresses never match).
// Inline: the router asks it several times for every segment.
inline std::optional<SegmentDirection> segment_direction(const SocketKey& key, const CapturedSegment& segment) {
    const std::optional<uint32_t> src = segment.src_ip;
    const std::optional<uint32_t> dst = segment.dst_ip;
    if (!src || !dst) return std::nullopt;
    if (*src == key.remote && *dst == key.local && segment.src_port == key.remote_port &&
        segment.dst_port == key.local_port) {
        return SegmentDirection::ServerToClient;
    }
    if (*src == key.local && *dst == key.remote && segment.src_port == key.local_port &&
        segment.dst_port == key.remote_port) {
        return SegmentDirection::ClientToServer;
    }
    return std::nullopt;
}

// Log forms: SocketKey { pid: 1, start: None, ... }, FlowKey { src_ip: Some("..."), ... }.
std::string debug_form(const SocketKey& key);
std::string debug_form(const std::optional<SocketKey>& key);
std::string debug_form(const FlowKey& key);

}  // namespace capture
