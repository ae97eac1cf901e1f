#pragma once
// The records through which the capture names a game connection and holds
// segments for it: socket keys, wire flow keys, decoder roles and the
// bounded segment queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

enum class FlowRole : uint8_t { World = 0, Metadata = 1, Retired = 2 };

enum class SegmentDirection : uint8_t { ServerToClient, ClientToServer };

// Direction of a segment relative to a socket; absent when it belongs to
// neither direction (addresses that are not strict dotted IPv4 never match).
std::optional<SegmentDirection> segment_direction(const SocketKey& key, const CapturedSegment& segment);

// Log forms: SocketKey { pid: 1, start: None, ... }, FlowKey { src_ip: Some("..."), ... }.
std::string debug_form(const SocketKey& key);
std::string debug_form(const std::optional<SocketKey>& key);
std::string debug_form(const FlowKey& key);
std::string debug_form(std::optional<FlowRole> role);

inline constexpr size_t kSegmentQueueMaxSegments = 256;
inline constexpr uint64_t kSegmentQueueMaxBytes = 262'144;

struct TakenSegments {
    std::vector<CapturedSegment> segments;  // in arrival order
    uint64_t dropped_bytes = 0;
};

// First in, first out, within 256 segments and 262,144 payload bytes; the
// oldest segments make room, and what is refused or evicted is counted.
class SegmentQueue {
public:
    void push_segment(CapturedSegment segment);
    TakenSegments take();

    size_t size() const { return segments_.size(); }
    bool empty() const { return segments_.empty(); }
    uint64_t queued_bytes() const { return queued_bytes_; }
    uint64_t dropped_bytes() const { return dropped_bytes_; }
    const std::deque<CapturedSegment>& segments() const { return segments_; }

private:
    std::deque<CapturedSegment> segments_;
    uint64_t queued_bytes_ = 0;
    uint64_t dropped_bytes_ = 0;
};

}  // namespace capture
