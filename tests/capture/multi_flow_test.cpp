/*
 * Tests how captured segments are tied to a socket, queued and decoded. The first tests cover the
 * value types: keys, roles, text forms and the direction of a segment relative to a socket. The
 * next two pin the byte and count limits of SegmentQueue. The rest use FeedTest: a test opens a
 * decoder with open_decoder(), hands it segments through feed_flow_direction() with an explicit
 * time, and then compares what the scripted splitter, the hooks, the log and the capture loss
 * records received. No test sleeps, since waiting is expressed by the time passed in.
 */
#include "capture/multi_flow.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "capture/capture_continuity.h"
#include "capture/stream_processor.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "log_lines.h"
#include "scripted_splitter.h"

namespace capture {
namespace {

SocketKey game_socket() { return SocketKey{4242, 133'000'000'000'000'000ull, 0x0A000005, 50000, 0x01020304, 7777}; }

CapturedSegment segment(std::string src, uint16_t sport, std::string dst, uint16_t dport, size_t payload = 0) {
    CapturedSegment s;
    s.src_ip = std::move(src);
    s.dst_ip = std::move(dst);
    s.src_port = sport;
    s.dst_port = dport;
    s.payload.assign(payload, 0x42);
    return s;
}

// Each variant changes one field of the base, so an equality that skipped a field would fail on
// that variant. The set ends with 7 entries: the base and six variants, none merged with another.
TEST(SocketKey, EqualityAndHashCoverAllSixFields) {
    const SocketKey base = game_socket();
    std::vector<SocketKey> variants(6, base);
    variants[0].pid = 4243;
    variants[1].start.reset();  // absent differs from present
    variants[2].local = 0x0A000006;
    variants[3].local_port = 50001;
    variants[4].remote = 0x01020305;
    variants[5].remote_port = 7778;
    std::unordered_set<SocketKey, SocketKeyHash> set{base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        EXPECT_FALSE(set.contains(v));
        set.insert(v);
    }
    EXPECT_EQ(set.size(), 7u);
    EXPECT_TRUE(set.contains(game_socket()));
    EXPECT_EQ(SocketKeyHash{}(base), SocketKeyHash{}(game_socket()));
}

TEST(SocketKey, DebugForm) {
    EXPECT_EQ(debug_form(game_socket()),
              "SocketKey { pid: 4242, start: Some(133000000000000000), local: 10.0.0.5, local_port: 50000, "
              "remote: 1.2.3.4, remote_port: 7777 }");
    SocketKey no_start = game_socket();
    no_start.start.reset();
    EXPECT_EQ(debug_form(std::optional<SocketKey>(no_start)),
              "Some(SocketKey { pid: 4242, start: None, local: 10.0.0.5, local_port: 50000, remote: 1.2.3.4, "
              "remote_port: 7777 })");
    EXPECT_EQ(debug_form(std::optional<SocketKey>()), "None");
}

TEST(FlowKey, MadeFromASegmentAndComparedFieldByField) {
    CapturedSegment s = segment("1.2.3.4", 7777, "10.0.0.5", 50000);
    s.device = "eth0";
    const FlowKey key = flow_key_of(s);
    EXPECT_EQ(key, (FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, "eth0"}));
    FlowKey no_device = key;
    no_device.device.reset();
    EXPECT_NE(key, no_device);
    EXPECT_EQ(no_device, (FlowKey{"1.2.3.4", "10.0.0.5", 7777, 50000, std::nullopt}));
    EXPECT_EQ(debug_form(key),
              "FlowKey { src_ip: Some(\"1.2.3.4\"), dst_ip: Some(\"10.0.0.5\"), src_port: 7777, dst_port: 50000, "
              "device: Some(\"eth0\") }");
    EXPECT_EQ(debug_form(FlowKey{std::nullopt, std::nullopt, 1, 2, "a\"b\\c"}),
              "FlowKey { src_ip: None, dst_ip: None, src_port: 1, dst_port: 2, device: Some(\"a\\\"b\\\\c\") }");
}

TEST(FlowRole, NumbersAndDebugForm) {
    EXPECT_EQ(static_cast<int>(FlowRole::World), 0);
    EXPECT_EQ(static_cast<int>(FlowRole::Metadata), 1);
    EXPECT_EQ(static_cast<int>(FlowRole::Retired), 2);
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::World)), "Some(World)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Metadata)), "Some(Metadata)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Retired)), "Some(Retired)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>()), "None");
}

// A direction exists only if both addresses and both ports match the socket, one way round or the
// other; a mismatch or unreadable address gives no value rather than an error. Addresses are text
// in a segment and numbers in the key, so the odd spellings check that conversion.
TEST(SegmentDirection, RelativeToTheSocket) {
    const SocketKey key = game_socket();
    struct Case {
        const char* name;
        CapturedSegment seg;
        std::optional<SegmentDirection> expected;
    };
    const std::vector<Case> cases = {
        {"server to client", segment("1.2.3.4", 7777, "10.0.0.5", 50000), SegmentDirection::ServerToClient},
        {"client to server", segment("10.0.0.5", 50000, "1.2.3.4", 7777), SegmentDirection::ClientToServer},
        {"ports swapped", segment("1.2.3.4", 50000, "10.0.0.5", 7777), std::nullopt},
        {"other server", segment("1.2.3.5", 7777, "10.0.0.5", 50000), std::nullopt},
        {"other local port", segment("10.0.0.5", 50001, "1.2.3.4", 7777), std::nullopt},
        {"address text too long", segment("001.002.003.004", 7777, "10.0.0.5", 50000), std::nullopt},
        {"address text over 15 characters", segment("1.2.3.4        .", 7777, "10.0.0.5", 50000), std::nullopt},
        {"unparsable address", segment("1.2.3.x", 7777, "10.0.0.5", 50000), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_direction(key, c.seg), c.expected) << c.name;
}

// The limit is 262,144 payload bytes (256 KiB). Bytes that are refused and bytes that are evicted
// go into the same dropped count.
TEST(SegmentQueue, BoundsByBytesEvictOldestFirst) {
    SegmentQueue queue;
    queue.push_segment(segment("a", 1, "b", 2, 100));
    queue.push_segment(segment("a", 2, "b", 2, 200));
    queue.push_segment(segment("a", 3, "b", 2, 0));
    EXPECT_EQ(queue.queued_bytes(), 300u);

    // Too long to ever be queued: refused and counted, the queue untouched.
    queue.push_segment(segment("a", 4, "b", 2, 262'145));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped_bytes(), 262'145u);

    // Exactly the byte limit: the oldest go until no payload bytes are left
    // queued; the empty segment behind them stays.
    queue.push_segment(segment("a", 5, "b", 2, 262'144));
    // Dropping the 100-byte segment still leaves 200 + 262,144, over the limit, so the 200-byte
    // one goes too. That brings the total to exactly the limit, and eviction stops before the
    // empty segment.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.segments().front().src_port, 3);
    EXPECT_EQ(queue.segments().back().src_port, 5);
    EXPECT_EQ(queue.queued_bytes(), 262'144u);
    EXPECT_EQ(queue.dropped_bytes(), 262'145u + 300u);

    // take() empties the queue and hands over the dropped count with the segments, so the next
    // batch starts from zero.
    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 2u);
    EXPECT_EQ(taken.dropped_bytes, 262'145u + 300u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_EQ(queue.dropped_bytes(), 0u);
}

TEST(SegmentQueue, BoundsByCountAndTakesInArrivalOrder) {
    SegmentQueue queue;
    // Source ports number the segments from 0. Only the first has 7 bytes, so the dropped count
    // tells which one was evicted.
    for (uint16_t i = 0; i < 257; ++i) queue.push_segment(segment("a", i, "b", 2, i == 0 ? 7 : 1));
    EXPECT_EQ(queue.size(), 256u);
    EXPECT_EQ(queue.dropped_bytes(), 7u);  // the first one, evicted by the 257th
    EXPECT_EQ(queue.queued_bytes(), 256u);
    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 256u);
    for (size_t i = 0; i < taken.segments.size(); ++i) EXPECT_EQ(taken.segments[i].src_port, i + 1);
}

// --- The decoder of a confirmed socket ---

using testing::Bytes;
using testing::frame;
using testing::join;
using std::chrono::milliseconds;

const MonotonicInstant t0{std::chrono::hours(1)};

// The flags matter: with none set and a sequence number of 0, a segment counts as unnumbered and
// skips the ordering, as UnnumberedSegmentsPassInArrivalOrder shows.
CapturedSegment server_segment(uint32_t seq, Bytes payload, int64_t captured_at_ms = 1'000'000) {
    CapturedSegment s = segment("1.2.3.4", 7777, "10.0.0.5", 50000);
    s.seq = seq;
    s.flags = kTcpAck | kTcpPsh;
    s.payload = std::move(payload);
    s.captured_at_ms = captured_at_ms;
    return s;
}

CapturedSegment client_segment(uint32_t seq, Bytes payload) {
    CapturedSegment s = server_segment(seq, std::move(payload));
    std::swap(s.src_ip, s.dst_ip);
    std::swap(s.src_port, s.dst_port);
    return s;
}

// Records what the decoder hands its neighbours.
struct FeedTest : ::testing::Test {
    testing::ScriptedSplitter script;
    DecodingHandles handles;
    FlowDecoderHooks hooks;
    std::vector<std::pair<uint32_t, bool>> pings;  // (seq, inbound)
    std::vector<std::pair<uint32_t, std::string>> replays;
    std::vector<uint32_t> packet_lines;

    FeedTest() {
        // The loss log is shared by the whole process, so it is cleared before and after each
        // test; otherwise one test's losses would show in another's count.
        reset_capture_loss_log();
        handles.split = script.function();
        handles.dot_skill_ids = {11, 12};
        hooks.on_ping = [this](const CapturedSegment& s, bool inbound) { pings.emplace_back(s.seq, inbound); };
        hooks.on_replay_segment = [this](const CapturedSegment& s, std::string_view direction) {
            replays.emplace_back(s.seq, std::string(direction));
        };
        hooks.on_packet_line = [this](const CapturedSegment& s) { packet_lines.push_back(s.seq); };
    }
    ~FeedTest() override { reset_capture_loss_log(); }

    // Covers ten minutes either side of the present. The segments carry a capture time of about
    // 1,000,000 ms, far outside that window, so a loss is found here only if it was stamped with
    // the current time.
    CaptureContinuity losses() const {
        const int64_t now = common::unix_time_ms();
        return assess_capture_continuity(now - 600'000, now + 600'000);
    }
};

// The server stream is a at 100 to 129, b at 130 to 169 and c at 170 to 219. c arrives before b
// and has to wait until b fills the hole, so the splitter sees a, b, c while the hooks see arrival
// order.
TEST_F(FeedTest, WorldDecoderOrdersTheServerStreamAndReportsBothDirections) {
    FlowDecoder decoder = open_decoder(std::string("eth0"), FlowRole::World, t0, handles);
    EXPECT_EQ(decoder.context->dot_skill_ids, (std::unordered_set<uint32_t>{11, 12}));
    const Bytes a = frame(30, 1), b = frame(40, 2), c = frame(50, 3);

    feed_flow_direction(decoder, game_socket(), server_segment(100, a), t0, hooks);
    feed_flow_direction(decoder, game_socket(), server_segment(170, c), t0, hooks);
    feed_flow_direction(decoder, game_socket(), client_segment(9000, frame(20, 7)), t0, hooks);
    feed_flow_direction(decoder, game_socket(), server_segment(130, b, 1'000'500), t0, hooks);

    EXPECT_EQ(script.frames, (std::vector<Bytes>{a, b, c}));  // the client's frame never reaches it
    // This is the capture time of b, the last to arrive, although c was delivered after it.
    EXPECT_EQ(decoder.context->replay_now, 1'000'500);
    EXPECT_EQ(pings, (std::vector<std::pair<uint32_t, bool>>{{100, true}, {170, true}, {9000, false}, {130, true}}));
    EXPECT_EQ(replays, (std::vector<std::pair<uint32_t, std::string>>{
                           {100, "serverTcp"}, {170, "serverTcp"}, {9000, "clientTcp"}, {130, "serverTcp"}}));
    EXPECT_EQ(packet_lines, (std::vector<uint32_t>{100, 170, 9000, 130}));
    // 9000 plus 20 payload bytes: the client stream is tracked even though its frames are not
    // decoded.
    EXPECT_EQ(decoder.client_aligner.next(), 9020u);  // ordered, then discarded
    EXPECT_TRUE(decoder.standby_queue.empty());
}

// The role and the socket match are checked before anything is passed on, so neither the splitter
// nor the hooks hear of these segments.
TEST_F(FeedTest, OnlyTheDecodersOwnSocketAndLiveRolesAreFed) {
    FlowDecoder retired = open_decoder(std::nullopt, FlowRole::Retired, t0, handles);
    feed_flow_direction(retired, game_socket(), server_segment(100, frame(30, 1)), t0, hooks);

    FlowDecoder world = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    CapturedSegment stranger = server_segment(100, frame(30, 1));
    stranger.src_port = 7778;
    feed_flow_direction(world, game_socket(), stranger, t0, hooks);

    EXPECT_TRUE(script.frames.empty());
    EXPECT_TRUE(pings.empty());
    EXPECT_TRUE(packet_lines.empty());
}

// A Metadata decoder still splits frames, logs gaps and calls the packet-line hook, but it also
// queues the segments of both directions and reports no pings, replays or losses.
TEST_F(FeedTest, MetadataDecoderQueuesAndDecodesButLeavesTheSharedRecordsAlone) {
    testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::Metadata, t0, handles);
    feed_flow_direction(decoder, game_socket(), server_segment(100, frame(30, 1)), t0, hooks);
    feed_flow_direction(decoder, game_socket(), client_segment(5, frame(20, 2)), t0, hooks);
    // A hole that is never filled.
    feed_flow_direction(decoder, game_socket(), server_segment(230, frame(30, 3)), t0 + milliseconds(3000), hooks);

    EXPECT_EQ(script.frames.size(), 2u);
    EXPECT_EQ(decoder.standby_queue.size(), 3u);
    EXPECT_TRUE(pings.empty());
    EXPECT_TRUE(replays.empty());
    EXPECT_EQ(packet_lines.size(), 3u);
    EXPECT_EQ(log.matching("[SEQ_GAP]").size(), 1u);
    EXPECT_EQ(losses().loss_count, 0u);

    const auto taken = take_standby_queue(decoder);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].seq, 100u);
    EXPECT_EQ(taken[2].seq, 230u);
    EXPECT_TRUE(decoder.standby_queue.empty());
    EXPECT_EQ(losses().loss_count, 0u);  // nothing was dropped
}

// Numbers advance by the 3 payload bytes, so there is no gap. The queue holds 256 of the 260
// segments; the four evicted, 12 bytes in all, show up as a single loss once the queue is taken.
TEST_F(FeedTest, StandbyQueueOverflowIsRecordedWhenTaken) {
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::Metadata, t0, handles);
    uint32_t seq = 1;
    for (int i = 0; i < 260; ++i, seq += 3) {
        feed_flow_direction(decoder, game_socket(), server_segment(seq, Bytes(3, 0x80)), t0, hooks);
    }
    EXPECT_EQ(take_standby_queue(decoder).size(), 256u);
    const CaptureContinuity verdict = losses();
    EXPECT_EQ(verdict.loss_count, 1u);
    EXPECT_EQ(verdict.reason, "unsupported-capture-loss:owned-flow-buffer-loss");
}

TEST_F(FeedTest, GapIsLoggedRecordedAndDropsThePartialFrame) {
    testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    const Bytes split_frame = frame(80, 4), after = frame(30, 5);
    // The first half of a frame, then a 100-byte hole, then whole frames.
    feed_flow_direction(decoder, game_socket(),
                        server_segment(1000, Bytes(split_frame.begin(), split_frame.begin() + 40)), t0, hooks);
    // The half frame ends at 1040, so a segment at 1140 leaves 100 bytes missing. It is held back
    // at 1000 ms and released when the next segment is fed at 3000 ms, the wait being counted from
    // t0.
    feed_flow_direction(decoder, game_socket(), server_segment(1140, after), t0 + milliseconds(1000), hooks);
    EXPECT_TRUE(log.matching("[SEQ_GAP]").empty());
    feed_flow_direction(decoder, game_socket(), server_segment(1170, after), t0 + milliseconds(3000), hooks);

    // Had the first 40 bytes stayed in the accumulator, the frames after the hole would have been
    // read as the rest of an 80-byte frame.
    EXPECT_EQ(script.frames, (std::vector<Bytes>{after, after}));
    EXPECT_TRUE(decoder.accumulator.buffer.empty());
    const auto lines = log.matching("[SEQ_GAP]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN capture::multi_flow - [SEQ_GAP] socket=" + debug_form(game_socket()) +
                            " missing=100B waited=3000ms"),
              std::string::npos)
        << lines[0];
    const CaptureContinuity verdict = losses();
    EXPECT_EQ(verdict.loss_count, 1u);
    EXPECT_EQ(verdict.missing_bytes, 100u);
    EXPECT_EQ(verdict.reason, "bounded-sequence-gap-recovered");  // waited long enough to count as bounded
}

TEST_F(FeedTest, UnnumberedSegmentsPassInArrivalOrder) {
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    const Bytes a = frame(30, 1), b = frame(20, 2);
    CapturedSegment first = server_segment(0, a), second = server_segment(0, b);
    first.flags = second.flags = 0;
    feed_flow_direction(decoder, game_socket(), first, t0, hooks);
    feed_flow_direction(decoder, game_socket(), second, t0, hooks);
    EXPECT_EQ(script.frames, (std::vector<Bytes>{a, b}));
    EXPECT_FALSE(decoder.server_aligner.started);
}

// Recovery needs both enough time without a frame and 8,192 bytes. Eight segments of 1,000 bytes
// plus 191 make 8,191 by 31,000 ms, so the time is up but one byte is missing; the single byte at
// 31,500 ms tips it.
TEST_F(FeedTest, StalledServerStreamIsClearedAndReanchored) {
    testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    // Bytes that never make a frame: no progress. 8,191 bytes over 30 s is not enough.
    uint32_t seq = 1;
    for (int i = 0; i < 8; ++i, seq += 1'000) {
        feed_flow_direction(decoder, game_socket(), server_segment(seq, Bytes(1'000, 0x80)),
                            t0 + milliseconds(i * 4'000), hooks);
    }
    feed_flow_direction(decoder, game_socket(), server_segment(seq, Bytes(191, 0x80)), t0 + milliseconds(31'000),
                        hooks);
    seq += 191;
    EXPECT_TRUE(log.matching("[STREAM_RECOVERY]").empty());

    feed_flow_direction(decoder, game_socket(), server_segment(seq, Bytes(1, 0x80)), t0 + milliseconds(31'500), hooks);
    const auto lines = log.matching("[STREAM_RECOVERY]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[STREAM_RECOVERY] socket=" + debug_form(game_socket()) + " stalled=31500ms"),
              std::string::npos)
        << lines[0];
    // Clearing the stream also forgets the expected number, 8,193 at this point. Measured against
    // it, the jump to 5,000,000 below would look like a huge gap.
    EXPECT_FALSE(decoder.server_aligner.started);
    EXPECT_EQ(decoder.bytes_since_progress, 0u);
    EXPECT_EQ(losses().reason, "unsupported-capture-loss:parser-resync");

    // The next server segment sets the expected number afresh: no gap.
    const Bytes fresh = frame(25, 6);
    feed_flow_direction(decoder, game_socket(), server_segment(5'000'000, fresh), t0 + milliseconds(32'000), hooks);
    EXPECT_EQ(decoder.server_aligner.next(), 5'000'025u);
    EXPECT_TRUE(log.matching("[SEQ_GAP]").empty());
    EXPECT_EQ(losses().loss_count, 1u);
}

// Frames of a random stream, cut into random segments that arrive shuffled
// within a window: the splitter sees exactly the frames that were sent.
TEST_F(FeedTest, ShuffledSegmentsReachTheSplitterAsTheSentFrames) {
    std::mt19937 rng(17);
    std::vector<Bytes> sent;
    Bytes stream;
    while (stream.size() < 200'000) {
        sent.push_back(frame(3 + rng() % 2'000, static_cast<uint8_t>(rng())));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    struct Cut {
        size_t at;
        size_t length;
    };
    std::vector<Cut> cuts;
    for (size_t at = 0; at < stream.size();) {
        const size_t length = std::min<size_t>(stream.size() - at, 1 + rng() % 1'460);
        cuts.push_back({at, length});
        at += length;
    }
    // The first segment keeps its place because it sets the expected number; a later one in front
    // would make the true start look like old data. Swapping neighbours in a row can push one
    // segment back by several places, while the others move forward by one.
    for (size_t i = 1; i + 1 < cuts.size(); ++i) {
        if (rng() % 3 == 0) std::swap(cuts[i], cuts[i + 1]);
    }
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    // This is 65,536 bytes below the wrap, and the stream has at least 200,000, so the numbers
    // pass zero; the cast below does the wrapping.
    const uint32_t first = 0xFFFF'0000;  // wraps on the way
    // All segments carry the time t0, so no hole can time out and each must be closed by the data
    // itself.
    for (const Cut& cut : cuts) {
        feed_flow_direction(decoder, game_socket(),
                            server_segment(static_cast<uint32_t>(first + cut.at),
                                           Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut.at),
                                                 stream.begin() + static_cast<std::ptrdiff_t>(cut.at + cut.length))),
                            t0, hooks);
    }
    EXPECT_EQ(script.frames, sent);
    EXPECT_TRUE(decoder.accumulator.buffer.empty());
    EXPECT_EQ(losses().loss_count, 0u);
}

// The exception must come through feed_flow_direction() and not be swallowed or turned into a
// loss.
TEST_F(FeedTest, SplitterFailurePassesToTheCaller) {
    handles.split = [](StreamProcessor&, ByteView) -> uint64_t { throw std::runtime_error("malformed"); };
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    EXPECT_THROW(feed_flow_direction(decoder, game_socket(), server_segment(1, frame(10, 1)), t0, hooks),
                 std::runtime_error);
}

}  // namespace
}  // namespace capture
