/*
 * Checks how a probe judges whether a captured connection carries the expected stream. Each
 * segment goes to the ping tracker and, put in sequence order, to a scripted splitter; the probe
 * answers `NotYet`, `Confirmed` or `Full`. Probes live in a map keyed by an optional device name,
 * and the segments they kept can be taken out afterwards. The fixture's callbacks record what the
 * probe does with its collaborators.
 */
#include "stream/stream_probe.h"

#include <gtest/gtest.h>

#include "clock_support.h"
#include "scripted_splitter.h"

namespace stream {
namespace {

using testing::Bytes;
using testing::frame;
using std::chrono::milliseconds;

using testing::t0;

// The capture time is derived from the sequence number, so a test can tell from a time alone which
// segment it came from: 130 gives 1,000,130.
CapturedSegment probe_server_segment(uint32_t seq, Bytes payload) {
    CapturedSegment s;
    s.src_ip = capture::parse_ipv4("1.2.3.4");
    s.dst_ip = capture::parse_ipv4("10.0.0.5");
    s.src_port = 7777;
    s.dst_port = 50000;
    s.seq = seq;
    s.flags = capture::kTcpAck;
    s.payload = std::move(payload);
    s.captured_at_ms = 1'000'000 + seq;
    return s;
}

// The callbacks capture the fixture or its `script`, so the probes must not outlive it; keeping
// them as members ensures that.
struct ProbeTest : ::testing::Test {
    testing::ScriptedSplitter script;
    DecodingHandles handles;
    StreamProbeHooks hooks;
    StreamProbes probes;
    int stores_made = 0;
    std::vector<uint32_t> observed;
    bool echo_seen = false;

    ProbeTest() {
        handles.split = script.function();
        handles.new_probe_context = [this] {
            ++stores_made;
            return std::make_unique<DecodeState>();
        };
        hooks.new_ping_tracker = [this] {
            // The first callback sees segments, the second answers whether an echo was seen. Tests
            // flip `echo_seen` to control that answer without building real ping traffic.
            return ProbePing{[this](const CapturedSegment& s) { observed.push_back(s.seq); },
                             [this](MonotonicInstant) { return echo_seen; }};
        };
    }

    StreamProbe& open(std::optional<std::string> device = std::string("eth0")) {
        return open_probe(probes, device, t0, handles, hooks);
    }
};

TEST_F(ProbeTest, ConfirmsOnceABundleDecodes) {
    StreamProbe& probe = open();
    EXPECT_EQ(probe.created_at, t0);
    // The lengths make the numbers contiguous: 100 + 30 = 130 and 130 + 40 = 170. Only the last
    // frame carries the FF FF mark that raises `useful_frames`.
    const Bytes first = frame(30, 1), second = frame(40, 2), bundle = testing::bundle_frame(50);
    EXPECT_EQ(probe_stream(probe, probe_server_segment(100, first), t0), ProbeVerdict::NotYet);
    // Out of order: the probe orders before it decodes.
    EXPECT_EQ(probe_stream(probe, probe_server_segment(170, bundle), t0), ProbeVerdict::NotYet);
    EXPECT_EQ(script.frames, std::vector<Bytes>{first});
    EXPECT_EQ(probe_stream(probe, probe_server_segment(130, second), t0), ProbeVerdict::Confirmed);
    EXPECT_EQ(script.frames, (std::vector<Bytes>{first, second, bundle}));
    // The tracker sees segments in arrival order, unlike the splitter, so 170 comes before 130.
    EXPECT_EQ(observed, (std::vector<uint32_t>{100, 170, 130}));
    EXPECT_EQ(probe.context->replay_now, 1'000'130);
}

TEST_F(ProbeTest, ConfirmsOnARecentPingEcho) {
    StreamProbe& probe = open();
    // Bytes of 0x80 never complete a length prefix, so no frame decodes and the echo alone can
    // confirm.
    EXPECT_EQ(probe_stream(probe, probe_server_segment(1, Bytes(20, 0x80)), t0), ProbeVerdict::NotYet);
    echo_seen = true;
    EXPECT_EQ(probe_stream(probe, probe_server_segment(21, Bytes(20, 0x80)), t0), ProbeVerdict::Confirmed);
}

TEST_F(ProbeTest, FullAtItsBoundsWithoutKeepingTheSegment) {
    struct Case {
        const char* name;
        size_t segments;
        size_t length;
        size_t kept;
    };
    // Both bounds are inclusive. Two segments of 524,289 bytes would total 1,048,578, so the
    // second is refused whole and only the first stays counted.
    const std::vector<Case> cases = {
        {"2049th segment", 2'049, 1, 2'048},
        {"1,048,577th byte", 2, 524'288 + 1, 1},
        {"exactly 1,048,576 bytes", 2, 524'288, 2},
    };
    for (const auto& c : cases) {
        StreamProbes local;
        StreamProbe& probe = open_probe(local, std::nullopt, t0, handles, hooks);
        ProbeVerdict last = ProbeVerdict::NotYet;
        uint32_t seq = 1;
        for (size_t i = 0; i < c.segments; ++i, seq += static_cast<uint32_t>(c.length)) {
            last = probe_stream(probe, probe_server_segment(seq, Bytes(c.length, 0x80)), t0);
        }
        EXPECT_EQ(last, c.kept == c.segments ? ProbeVerdict::NotYet : ProbeVerdict::Full) << c.name;
        EXPECT_EQ(probe.ring.size(), c.kept) << c.name;
        EXPECT_EQ(probe.total_bytes, c.kept * c.length) << c.name;
    }
}

TEST_F(ProbeTest, RingIsHandedOverOldestFirst) {
    open(std::nullopt);
    open(std::string("eth0"));
    open(std::string("eth0"));  // a new probe replaces the one under the same device
    EXPECT_EQ(probes.size(), 2u);
    EXPECT_EQ(stores_made, 3);

    StreamProbe& current = probes.at(std::string("eth0"));
    // Fed out of sequence on purpose: the ring must keep arrival order, not sort by number.
    for (uint32_t seq : {300u, 100u, 200u}) probe_stream(current, probe_server_segment(seq, Bytes(10, 0x80)), t0);
    // Extracting the node removes the probe from the map and gives ownership, so its ring can be
    // moved out.
    auto node = probes.extract(std::string("eth0"));
    const auto ring = take_probe_ring(std::move(node.mapped()));
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].seq, 300u);
    EXPECT_EQ(ring[1].seq, 100u);
    EXPECT_EQ(ring[2].seq, 200u);
}

TEST_F(ProbeTest, GapsAreSkippedQuietly) {
    StreamProbe& probe = open();
    const Bytes a = frame(30, 1), b = frame(30, 2);
    probe_stream(probe, probe_server_segment(100, Bytes(a.begin(), a.begin() + 10)), t0);
    EXPECT_EQ(probe_stream(probe, probe_server_segment(200, b), t0 + milliseconds(3'000)), ProbeVerdict::NotYet);
    // Had the 10 leftover bytes stayed, the splitter would have completed that 30-byte frame with
    // 20 bytes of `b` and recorded a false frame.
    EXPECT_EQ(script.frames, std::vector<Bytes>{b});  // the partial frame before the hole is gone
}

}  // namespace
}  // namespace stream
