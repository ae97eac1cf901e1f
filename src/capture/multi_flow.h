#pragma once
// The records through which the capture names a game connection and holds
// segments for it (socket keys, wire flow keys, decoder roles, the bounded
// segment queue), and the decoder of a confirmed game socket, which orders
// both directions by sequence number and decodes the server's stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/captured_segment.h"
#include "capture/packet_accumulator.h"
#include "capture/packet_alignmenter.h"

namespace combat {
class DataStorage;
}
namespace i18n {
class SkillNameTable;
class NpcNameTable;
}

namespace capture {

struct StreamProcessor;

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

// What every new decoding context is built on: the store it decodes into,
// the shared name tables, the damage-over-time skill ids loaded at start
// (each context gets its own copy) and the frame splitter.
struct DecodingHandles {
    std::shared_ptr<combat::DataStorage> store;
    std::shared_ptr<i18n::SkillNameTable> skill_name_table;
    std::shared_ptr<i18n::NpcNameTable> entity_name_table;
    std::unordered_set<uint32_t> dot_skill_ids;
    FrameSplitter split;  // empty: split_frames
};

inline constexpr std::string_view kServerTcpDirection = "serverTcp";
inline constexpr std::string_view kClientTcpDirection = "clientTcp";

// Where the direction feed reaches into its neighbours; whoever owns the
// flow table wires them. An empty member is skipped.
struct FlowDecoderHooks {
    // observe_ping_packet on the shared ping tracker (inbound: server to client).
    std::function<void(const CapturedSegment&, bool inbound)> on_ping;
    // record_replay_segment under the main store's write lock, with
    // kServerTcpDirection or kClientTcpDirection.
    std::function<void(const CapturedSegment&, std::string_view direction)> on_replay_segment;
    // record_packet_line of the raw packet recorder.
    std::function<void(const CapturedSegment&)> on_packet_line;
};

inline constexpr int64_t kStreamRecoverySeconds = 30;
inline constexpr uint64_t kStreamRecoveryMinBytes = 8'192;

// The decoder of one confirmed game socket.
struct FlowDecoder {
    FlowDecoder();
    ~FlowDecoder();
    FlowDecoder(FlowDecoder&&) noexcept;
    FlowDecoder& operator=(FlowDecoder&&) noexcept;

    PacketAccumulator accumulator;
    std::unique_ptr<StreamProcessor> context;
    FrameSplitter split;
    PacketAlignmenter server_aligner;
    PacketAlignmenter client_aligner;
    SegmentQueue standby_queue;  // what a Metadata decoder saw, for its promotion
    std::optional<std::string> device;  // of the probe that confirmed the socket
    uint64_t bytes_since_progress = 0;  // saturating
    MonotonicInstant last_progress;
    FlowRole role = FlowRole::World;
};

// A decoder with empty accumulator, aligners and standby queue, whose
// decoding context is built on `handles`.
FlowDecoder open_decoder(std::optional<std::string> device, FlowRole role, MonotonicInstant now,
                         const DecodingHandles& handles);

// Hands over the standby queue, oldest first, and leaves it empty; bytes it
// had to drop are recorded as a capture loss first.
std::vector<CapturedSegment> take_standby_queue(FlowDecoder& decoder);

// One segment of the socket `key`, in either direction. The client's bytes are
// ordered and discarded; the server's reach the accumulator. Only a World
// decoder drives the ping, the replay recording and the capture-loss log.
// Decoding failures (exceptions from the splitter) pass through to the caller.
void feed_flow_direction(FlowDecoder& decoder, const SocketKey& key, const CapturedSegment& segment,
                         MonotonicInstant now, const FlowDecoderHooks& hooks);

}  // namespace capture
