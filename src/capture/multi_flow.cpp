/*
 * Decodes the server's half of a game connection and keeps the client's half in order.
 * open_decoder builds a decoder with its own context; feed_flow_direction then finds each
 * segment's direction, shows it to the hooks or queues it, aligns it by sequence number and passes
 * server bytes to the accumulator. What a Metadata decoder queued leaves through
 * take_standby_queue. Progress is remembered between calls, so that a stream that brings bytes but
 * no frames is started afresh. A decoder has no lock of its own, so calls on the same one must not
 * overlap.
 */
#include "capture/multi_flow.h"

#include <cmath>
#include <random>

#include "capture/capture_continuity.h"
#include "capture/stream_processor.h"
#include "capture/text_form.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kTarget = "capture::multi_flow";

// The result depends on the order of the calls, so a socket's local and remote ends are not
// interchangeable in the hash.
uint64_t mix(uint64_t state, uint64_t value) {
    // splitmix64 finaliser over the running state.
    uint64_t z = state ^ (value + 0x9E3779B97F4A7C15ull + (state << 6) + (state >> 2));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t hash_key() {
    static const uint64_t key = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    return key;
}

// Stops at UINT64_MAX instead of wrapping, so a huge byte count cannot turn into a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

size_t SocketKeyHash::operator()(const SocketKey& key) const {
    uint64_t h = hash_key();
    h = mix(h, key.pid);
    h = mix(h, key.start.has_value());
    if (key.start) h = mix(h, *key.start);
    h = mix(h, key.local);
    h = mix(h, key.local_port);
    h = mix(h, key.remote);
    h = mix(h, key.remote_port);
    return static_cast<size_t>(h);
}

FlowKey flow_key_of(const CapturedSegment& segment) {
    return FlowKey{segment.src_ip, segment.dst_ip, segment.src_port, segment.dst_port, segment.device};
}

std::optional<SegmentDirection> segment_direction(const SocketKey& key, const CapturedSegment& segment) {
    auto src = parse_ipv4(segment.src_ip);
    auto dst = parse_ipv4(segment.dst_ip);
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

std::string debug_form(const SocketKey& key) {
    return "SocketKey { pid: " + std::to_string(key.pid) + ", start: " + debug_optional_number(key.start) +
           ", local: " + format_ipv4(key.local) + ", local_port: " + std::to_string(key.local_port) +
           ", remote: " + format_ipv4(key.remote) + ", remote_port: " + std::to_string(key.remote_port) + " }";
}

std::string debug_form(const std::optional<SocketKey>& key) {
    return key ? "Some(" + debug_form(*key) + ")" : std::string("None");
}

std::string debug_form(const FlowKey& key) {
    return "FlowKey { src_ip: " + debug_optional(key.src_ip) + ", dst_ip: " + debug_optional(key.dst_ip) +
           ", src_port: " + std::to_string(key.src_port) + ", dst_port: " + std::to_string(key.dst_port) +
           ", device: " + debug_optional(key.device) + " }";
}

std::string debug_form(std::optional<FlowRole> role) {
    if (!role) return "None";
    switch (*role) {
        case FlowRole::World: return "Some(World)";
        case FlowRole::Metadata: return "Some(Metadata)";
        case FlowRole::Retired: return "Some(Retired)";
    }
    // Reached only by a value outside the enumerators.
    return "None";
}

void SegmentQueue::push_segment(CapturedSegment segment) {
    const uint64_t length = segment.payload.size();
    // Refused before anything is evicted, so an oversized segment costs no queued ones. Exactly
    // 262,144 bytes still fit, once the queue is empty.
    if (length > kSegmentQueueMaxBytes) {
        dropped_bytes_ = saturating_add(dropped_bytes_, length);
        return;
    }
    // With 262,000 bytes queued, a 200-byte segment would make 262,200, so the oldest go until it
    // fits. Empty payloads add no bytes but still count towards the 256 segments.
    while (!segments_.empty() &&
           (segments_.size() >= kSegmentQueueMaxSegments || queued_bytes_ + length > kSegmentQueueMaxBytes)) {
        const uint64_t oldest = segments_.front().payload.size();
        segments_.pop_front();
        queued_bytes_ -= oldest;
        dropped_bytes_ = saturating_add(dropped_bytes_, oldest);
    }
    queued_bytes_ += length;
    segments_.push_back(std::move(segment));
}

TakenSegments SegmentQueue::take() {
    TakenSegments taken;
    taken.segments.assign(std::make_move_iterator(segments_.begin()), std::make_move_iterator(segments_.end()));
    taken.dropped_bytes = dropped_bytes_;
    // Moving the segments out leaves emptied ones in the deque, so it is cleared here; the
    // counters restart with it, and the next take reports only later drops.
    segments_.clear();
    queued_bytes_ = 0;
    dropped_bytes_ = 0;
    return taken;
}

// Defined here because the unique_ptr needs the complete StreamProcessor to destroy it, and the
// header only declares that type.
FlowDecoder::FlowDecoder() = default;
FlowDecoder::~FlowDecoder() = default;
FlowDecoder::FlowDecoder(FlowDecoder&&) noexcept = default;
FlowDecoder& FlowDecoder::operator=(FlowDecoder&&) noexcept = default;

FlowDecoder open_decoder(std::optional<std::string> device, FlowRole role, MonotonicInstant now,
                         const DecodingHandles& handles) {
    FlowDecoder decoder;
    decoder.context = create_stream_processor(handles.store, handles.skill_name_table, handles.entity_name_table);
    decoder.context->dot_skill_ids = handles.dot_skill_ids;
    decoder.split = handles.split;
    decoder.device = std::move(device);
    // The stall clock starts at opening, so a new decoder has the full 30 seconds to show
    // progress.
    decoder.last_progress = now;
    decoder.role = role;
    return decoder;
}

std::vector<CapturedSegment> take_standby_queue(FlowDecoder& decoder) {
    TakenSegments taken = decoder.standby_queue.take();
    if (taken.dropped_bytes > 0) {
        record_capture_loss(common::unix_time_ms(), kLossOwnedFlowBuffer, taken.dropped_bytes, 0.0);
    }
    // A member of a local is not moved by a plain return; without std::move every payload would be
    // copied.
    return std::move(taken.segments);
}

void feed_flow_direction(FlowDecoder& decoder, const SocketKey& key, const CapturedSegment& segment,
                         MonotonicInstant now, const FlowDecoderHooks& hooks) {
    // Comes before the hooks and aligners, so a retired decoder records nothing and its state
    // stays as it was.
    if (decoder.role == FlowRole::Retired) return;
    const std::optional<SegmentDirection> direction = segment_direction(key, segment);
    if (!direction) return;
    const bool from_server = *direction == SegmentDirection::ServerToClient;
    const bool world = decoder.role == FlowRole::World;

    if (world) {
        if (hooks.on_ping) hooks.on_ping(segment, from_server);
        if (hooks.on_replay_segment) {
            hooks.on_replay_segment(segment, from_server ? kServerTcpDirection : kClientTcpDirection);
        }
    } else {
        // Queued as it arrived, before alignment and for both directions. The copy has its own
        // bytes even where the segment's payload is lent.
        decoder.standby_queue.push_segment(segment);
    }
    if (hooks.on_packet_line) hooks.on_packet_line(segment);

    const ByteView payload(segment.payload);
    std::vector<AlignedChunk> chunks;
    // Sequence number 0 is valid in TCP, so the flags are checked too: a segment with seq 0 and
    // ACK set is still aligned.
    if (segment.seq != 0 || segment.flags != 0) {
        chunks = align_segments(from_server ? decoder.server_aligner : decoder.client_aligner, segment.seq, payload,
                                now);
    } else {
        // Nothing to order by: the payload goes on as it is.
        chunks.push_back(AlignedChunk{std::nullopt, false, {}, payload});
    }
    if (!from_server) return;  // the client's bytes only keep their aligner in step

    // Counts the whole payload as received, whatever the aligner released of it.
    decoder.bytes_since_progress = saturating_add(decoder.bytes_since_progress, payload.size());
    const auto since_progress =
        now > decoder.last_progress ? now - decoder.last_progress : MonotonicInstant::duration{};
    // Both limits must be met, so a connection that was merely quiet is not restarted: after 40
    // seconds, 8,191 bytes change nothing and 8,192 trigger recovery. Seconds are truncated, so
    // 29.9 counts as 29.
    if (std::chrono::duration_cast<std::chrono::seconds>(since_progress).count() >= kStreamRecoverySeconds &&
        decoder.bytes_since_progress >= kStreamRecoveryMinBytes) {
        LOG_WARN(kTarget, "[STREAM_RECOVERY] socket={} stalled={}ms", debug_form(key),
                 std::chrono::duration_cast<std::chrono::milliseconds>(since_progress).count());
        // Drops the partial frame and the server's ordering state; the client's aligner is kept.
        // Chunks already released from this segment are still fed below, into the emptied
        // accumulator.
        decoder.accumulator.clear();
        decoder.server_aligner = PacketAlignmenter{};
        // Both measures restart, or the next server segment would trigger recovery again.
        decoder.last_progress = now;
        decoder.bytes_since_progress = 0;
        if (world) record_capture_loss(common::unix_time_ms(), kLossParserResync, 0, 0.0);
    }

    StreamProcessor& context = *decoder.context;
    // Set before the chunks are fed, so that decoding finds this segment's capture time in the
    // context.
    context.replay_now = segment.captured_at_ms;
    for (const AlignedChunk& chunk : chunks) {
        if (chunk.gap) {
            LOG_WARN(kTarget, "[SEQ_GAP] socket={} missing={}B waited={}ms", debug_form(key), chunk.gap->missing_bytes,
                     std::llround(chunk.gap->waited_ms));
            if (world) {
                record_capture_loss(common::unix_time_ms(), kLossTcpSequenceGap, chunk.gap->missing_bytes,
                                    chunk.gap->waited_ms);
            }
        }
        // The partial frame before a gap can never be completed.
        if (chunk.reset) decoder.accumulator.clear();
        // Compared after each chunk, so a rise in useful frames counts as progress even when
        // accumulate_stream returns false.
        const uint64_t bundles_before = context.useful_frames;
        // An exception here leaves the remaining chunks unfed and the progress fields without this
        // chunk's update.
        const bool progress = accumulate_stream(decoder.accumulator, chunk.bytes(), context, decoder.split, now);
        if (progress || context.useful_frames > bundles_before) {
            decoder.last_progress = now;
            decoder.bytes_since_progress = 0;
        }
    }
}

}  // namespace capture
