/*
 * Decodes a stream on trial and keeps a copy of each accepted segment, so that the segments can be
 * taken back afterwards. open_probe sets up the decoder, probe_stream feeds it through the aligner
 * and accumulator and gives a verdict, and take_probe_ring ends the probe and returns the copies.
 */
#include "stream/stream_probe.h"

#include <iterator>


namespace stream {

StreamProbe::StreamProbe() = default;
StreamProbe::~StreamProbe() = default;
// Declaring the moves leaves the probe without copies, so its decoding context has a single owner.
StreamProbe::StreamProbe(StreamProbe&&) noexcept = default;
StreamProbe& StreamProbe::operator=(StreamProbe&&) noexcept = default;

StreamProbe& open_probe(StreamProbes& probes, const std::optional<std::string>& device, MonotonicInstant now,
                        const DecodingHandles& handles, const StreamProbeHooks& hooks) {
    StreamProbe probe;
    probe.context = handles.new_probe_context ? handles.new_probe_context() : std::make_unique<DecodeState>();
    probe.split = handles.split;
    probe.bundle_still_arriving = handles.bundle_still_arriving;
    if (hooks.new_ping_tracker) probe.ping = hooks.new_ping_tracker();
    probe.created_at = now;
    // A probe already under this device is overwritten in place, so references to it then see the
    // new one.
    return probes.insert_or_assign(device, std::move(probe)).first->second;
}

ProbeVerdict probe_stream(StreamProbe& probe, const CapturedSegment& segment, MonotonicInstant now) {
    const uint64_t length = segment.payload.size();
    // total_bytes never passes the limit, so the subtraction cannot wrap: at 1,048,000 bytes, 576
    // still fit and 577 give Full. This test comes before any change to the probe.
    if (probe.ring.size() >= kProbeMaxSegments || length > kProbeMaxBytes - probe.total_bytes) {
        return ProbeVerdict::Full;
    }
    probe.total_bytes += length;
    // Stored before decoding, so the segment stays in the ring even when the splitter throws.
    probe.ring.push_back(segment);

    DecodeState& context = *probe.context;
    // Must be set before accumulate_stream, which times stalls by it.
    context.replay_now = segment.captured_at_ms;
    if (probe.ping.observe) probe.ping.observe(segment);

    const ByteView payload(segment.payload);
    // A segment with both fields zero skips the aligner and is decoded in arrival order.
    if (segment.seq != 0 || segment.flags != 0) {
        for (const AlignedChunk& chunk : align_segments(probe.aligner, segment.seq, payload, now)) {
            // Bytes from before a gap must not be joined with those after it into one frame.
            if (chunk.reset) probe.accumulator.clear();
            accumulate_stream(probe.accumulator, chunk.bytes(), context, probe.split, probe.bundle_still_arriving, now);
        }
    } else {
        accumulate_stream(probe.accumulator, payload, context, probe.split, probe.bundle_still_arriving, now);
    }

    if (context.useful_frames > 0) return ProbeVerdict::Confirmed;
    if (probe.ping.recent_echo && probe.ping.recent_echo(now)) return ProbeVerdict::Confirmed;
    return ProbeVerdict::NotYet;
}

std::vector<capture::CapturedSegment> take_probe_ring(StreamProbe&& probe) {
    // The local takes over the whole probe, so whatever is not moved into the result is destroyed
    // on return.
    StreamProbe gone = std::move(probe);
    return {std::make_move_iterator(gone.ring.begin()), std::make_move_iterator(gone.ring.end())};
}

}  // namespace stream
