#pragma once
// A trial decoder: tries a socket's server stream on a private store before
// the socket is trusted, and confirms it once a bundle decodes or the game's
// ping echo shows up.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "capture/captured_segment.h"
#include "stream/frame_decoder.h"
#include "stream/packet_accumulator.h"
#include "stream/packet_alignmenter.h"

namespace stream {

using capture::CapturedSegment;

inline constexpr size_t kProbeMaxSegments = 2'048;
inline constexpr uint64_t kProbeMaxBytes = 1'048'576;

// The probe's own ping tracker, seen through the two calls the probe makes.
struct ProbePing {
    // observe_ping_packet (tracker, segment, inbound = true).
    std::function<void(const CapturedSegment&)> observe;
    // Under the tracker's mutex: it holds the ping of a last echo, seen less
    // than 30 whole seconds before `now`.
    std::function<bool(MonotonicInstant now)> recent_echo;
};

// What a new probe needs from its neighbours; empty members give a probe
// without a store of its own or without a ping tracker.
struct StreamProbeHooks {
    std::function<ProbePing()> new_ping_tracker;
};

enum class ProbeVerdict : uint8_t { NotYet, Confirmed, Full };

struct StreamProbe {
    StreamProbe();
    ~StreamProbe();
    StreamProbe(StreamProbe&&) noexcept;
    StreamProbe& operator=(StreamProbe&&) noexcept;

    std::deque<capture::CapturedSegment> ring;  // copies of the probed segments, oldest first
    uint64_t total_bytes = 0;
    std::unique_ptr<DecodeState> context;  // on the probe's private store
    FrameSplitter split;
    ArrivalCheck bundle_still_arriving;
    PacketAccumulator accumulator;
    PacketAlignmenter aligner;
    ProbePing ping;
    MonotonicInstant created_at;
};

// A flow's probes, by capture device.
using StreamProbes = std::map<std::optional<std::string>, StreamProbe>;

// Puts a new probe under `device` (replacing one there): a decoding context
// on a fresh private store, its own ping tracker, created `now`.
StreamProbe& open_probe(StreamProbes& probes, const std::optional<std::string>& device, MonotonicInstant now,
                        const DecodingHandles& handles, const StreamProbeHooks& hooks);

// One server-to-client segment. Full when the probe cannot keep it (the
// segment is then not used); gaps are neither logged nor recorded. Decoding
// failures (exceptions from the splitter) pass through to the caller.
ProbeVerdict probe_stream(StreamProbe& probe, const CapturedSegment& segment, MonotonicInstant now);

// The probed segments, oldest first; the rest of the probe, with its private
// store, goes.
std::vector<capture::CapturedSegment> take_probe_ring(StreamProbe&& probe);

}  // namespace stream
