#pragma once
// The records through which the capture names a game connection and holds
// segments for it (socket keys, wire flow keys, decoder roles, the bounded
// segment queue), the decoder of a confirmed game socket, which orders both
// directions by sequence number and decodes the server's stream, and the
// flow table with the router that hands each captured segment to its
// socket's decoder, queue or probes.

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
#include "capture/flow_key.h"
#include "common/writer_preferring_mutex.h"
#include "stream/packet_accumulator.h"
#include "stream/packet_alignmenter.h"
#include "stream/stream_probe.h"

namespace capture {
class CombatPortDetector;
}

namespace stream {

using capture::CapturedSegment;
using capture::debug_form;
using capture::FlowKey;
using capture::SegmentDirection;
using capture::segment_direction;
using capture::SocketKey;
using capture::SocketKeyHash;

enum class FlowRole : uint8_t { World = 0, Metadata = 1, Retired = 2 };

// Log form: Some(World), None.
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
    // The main store's lock: a World decoder feeds each segment as one write
    // batch on it, so the segment's replay copy and the splitter's store
    // calls nest on one lock, and readers see them together. Null: none.
    common::WriterPreferringMutex* store_mutex = nullptr;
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
    std::unique_ptr<DecodeState> context;
    FrameSplitter split;
    ArrivalCheck bundle_still_arriving;
    PacketAlignmenter server_aligner;
    PacketAlignmenter client_aligner;
    SegmentQueue standby_queue;  // what a Metadata decoder saw, for its promotion
    std::vector<AlignedChunk> chunks;  // one segment's released pieces, kept for its capacity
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

// ---------------------------------------------------------------------------
// The flow table and the segment router.

inline constexpr size_t kMaxFlows = 32;
inline constexpr size_t kMaxUnownedBuffers = 32;
inline constexpr size_t kMaxProbesPerFlow = 4;
inline constexpr int64_t kProbeLifetimeSeconds = 10;
// 1970-01-01 00:00 in FILETIME units (100 ns since 1601).
inline constexpr uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ull;

struct LastSyn {
    uint32_t seq = 0;
    uint32_t ack = 0;
};

// One game socket in the flow table.
struct SocketFlow {
    std::optional<FlowDecoder> decoder;  // absent until probing confirmed the stream
    SegmentQueue pending;                // what arrived while the socket was not owned
    std::optional<MonotonicInstant> absent_since;
    StreamProbes probes;
    uint64_t epoch = 0;  // the table's epoch counter when opened or last restarted
    bool owned = false;
    bool own_character_seen = false;
    bool not_game_stream = false;
    bool reprobe = false;
    std::optional<LastSyn> last_client_syn;
    std::optional<LastSyn> last_server_syn;
};

// Segments of one wire flow that matched no owned flow.
struct UnownedBuffer {
    MonotonicInstant created_at;
    SegmentQueue queue;
};

struct FlowEntry {
    SocketKey key;
    SocketFlow flow;
};

struct UnownedEntry {
    FlowKey key;
    UnownedBuffer buffer;
};

// Where the router reaches the shared store and ping tracker; whoever owns
// the flow table wires them. An empty member is skipped.
struct MultiFlowHooks {
    // own_character_name_copy of the main store is present.
    std::function<bool()> own_character_known;
    // Under the main store's write lock: the current-flow record takes the
    // flow's addresses and ports (no device), clearing the per-flow set and
    // bumping the flow-change counter, unless it holds them already.
    std::function<void(const FlowKey&)> clone_flow_identity;
    // reset_ping_tracker on the shared tracker.
    std::function<void()> reset_ping_tracker;
};

// The flow table; owned by the dispatcher task alone.
struct MultiFlow {
    std::optional<SocketKey> active;  // the socket whose decoder has the World role
    DecodingHandles handles;          // of the main store
    std::shared_ptr<capture::CombatPortDetector> port_detector;
    FlowDecoderHooks decoder_hooks;
    StreamProbeHooks probe_hooks;
    MultiFlowHooks hooks;
    std::vector<FlowEntry> flows;      // in table order, at most kMaxFlows
    std::vector<UnownedEntry> unowned;  // at most kMaxUnownedBuffers
    uint64_t epoch_counter = 0;
};

FlowEntry* find_flow(MultiFlow& table, const SocketKey& key);

// Whether the segment belongs to an owned flow of the table.
bool on_owned_flow(const MultiFlow& table, const CapturedSegment& segment);

// Hands one captured segment to its socket's decoder, pending queue or
// probes, or to an unowned buffer; segments that fit nowhere are dropped.
// A failure while decoding resets only the decoder of that socket. The
// segment is moved from only where it is kept (a queue); otherwise the caller
// may find it changed (a SYN's sequence number counts the SYN).
void route_segment(MultiFlow& table, CapturedSegment&& segment, MonotonicInstant now);

// Makes the socket the active game flow; the previous World decoder retires.
void activate_flow(MultiFlow& table, const SocketKey& key, std::optional<std::string> device);

// Drops every probe created 10 whole seconds or more before `now`.
void expire_probes(SocketFlow& flow, MonotonicInstant now);
void clear_probes(SocketFlow& flow);

// Records the flow that feeds the main store.
void clone_flow_identity(MultiFlow& table, const FlowKey& flow);

}  // namespace stream
