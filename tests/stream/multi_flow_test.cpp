/*
 * Follows captured TCP segments from the bounded queue, through the decoder of one socket, to the
 * router that decides which socket holds the World role. A scripted splitter takes the place of
 * the frame parser and records the frames it is given, so the tests can compare what was sent with
 * what was decoded. Hooks record what the decoder and router report to their neighbours. Time is
 * passed in as t0 plus an offset, so no test waits for a timeout. The capture loss log is shared
 * by the tests, so both fixtures reset it before and after each one.
 */
#include "stream/multi_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <random>
#include <unordered_set>

#include "../capture/log_lines.h"
#include "capture/capture_continuity.h"
#include "capture/combat_port_detector.h"
#include "clock_support.h"
#include "common/clock.h"
#include "common/panic_hook.h"
#include "logging/logger.h"
#include "scripted_splitter.h"
#include "temp_folder.h"

namespace stream {
namespace {

// The base key that the other helpers vary. Its addresses are packed with the first octet in the
// top byte, as DebugForm shows, and its start time decides which segments the router accepts as
// belonging to the process.
SocketKey game_socket() { return SocketKey{4242, 133'000'000'000'000'000ull, 0x0A000005, 50000, 0x01020304, 7777}; }

// Builds a segment from address text, with sequence number and flags left at their defaults. The
// queue tests pass text that is no address, since there only src_port tells the segments apart.
CapturedSegment segment(std::string src, uint16_t sport, std::string dst, uint16_t dport, size_t payload = 0) {
    CapturedSegment s;
    s.src_ip = capture::parse_ipv4(src);
    s.dst_ip = capture::parse_ipv4(dst);
    s.src_port = sport;
    s.dst_port = dport;
    s.payload.assign(payload, 0x42);
    return s;
}

// Each variant changes one field of the base. The lookup before each insert also compares it with
// the variants already in the set, so the final size is 1 + 6 = 7. Unequal hashes are not asked
// for, because a hash set allows collisions.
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
    // The optional form wraps the plain one in Some(...), and an empty optional prints None, the
    // same words used for the start field inside the key.
    EXPECT_EQ(debug_form(std::optional<SocketKey>(no_start)),
              "Some(SocketKey { pid: 4242, start: None, local: 10.0.0.5, local_port: 50000, remote: 1.2.3.4, "
              "remote_port: 7777 })");
    EXPECT_EQ(debug_form(std::optional<SocketKey>()), "None");
}

// The key keeps source and destination as the segment has them, so the two directions of one
// connection have different keys. The device takes part too: a missing one is not equal to a
// present one.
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
    // A quote and a backslash inside a device name must come out escaped, or the quoted text in a
    // log line could not be told from its end.
    EXPECT_EQ(debug_form(FlowKey{std::nullopt, std::nullopt, 1, 2, "a\"b\\c"}),
              "FlowKey { src_ip: None, dst_ip: None, src_port: 1, dst_port: 2, device: Some(\"a\\\"b\\\\c\") }");
}

TEST(FlowRole, NumbersAndDebugForm) {
    // The numbers are pinned beside the text, so reordering the enumerators fails here even if the
    // names still print well.
    EXPECT_EQ(static_cast<int>(FlowRole::World), 0);
    EXPECT_EQ(static_cast<int>(FlowRole::Metadata), 1);
    EXPECT_EQ(static_cast<int>(FlowRole::Retired), 2);
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::World)), "Some(World)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Metadata)), "Some(Metadata)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>(FlowRole::Retired)), "Some(Retired)");
    EXPECT_EQ(debug_form(std::optional<FlowRole>()), "None");
}

// A direction needs each address to match together with its own port. In the case with the ports
// swapped, both addresses and both ports of the socket are present, yet no direction results.
TEST(SegmentDirection, RelativeToTheSocket) {
    const SocketKey key = game_socket();
    struct Case {
        const char* name;
        CapturedSegment seg;
        std::optional<SegmentDirection> expected;
    };
    // Address text that does not read as the socket's address gives no direction instead of an
    // error, and that includes a form with leading zeros.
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

TEST(SegmentQueue, BoundsByBytesEvictOldestFirst) {
    SegmentQueue queue;
    queue.push_segment(segment("a", 1, "b", 2, 100));
    queue.push_segment(segment("a", 2, "b", 2, 200));
    queue.push_segment(segment("a", 3, "b", 2, 0));
    EXPECT_EQ(queue.queued_bytes(), 300u);

    // Too long to ever be queued: refused and counted, the queue untouched.
    queue.push_segment(segment("a", 4, "b", 2, 262'145));
    // 262'145 is one byte over the limit. Evicting for it would empty the queue and still not make
    // room, so the three queued segments stay.
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped_bytes(), 262'145u);

    // Exactly the byte limit: the oldest go until no payload bytes are left
    // queued; the empty segment behind them stays.
    queue.push_segment(segment("a", 5, "b", 2, 262'144));
    // Dropping the 100-byte segment leaves 200 + 262'144, still too much; dropping the 200-byte
    // one leaves exactly 262'144. Eviction stops there, before it reaches the empty segment with
    // port 3.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.segments().front().src_port, 3);
    EXPECT_EQ(queue.segments().back().src_port, 5);
    EXPECT_EQ(queue.queued_bytes(), 262'144u);
    // Refused and evicted bytes go into one count.
    EXPECT_EQ(queue.dropped_bytes(), 262'145u + 300u);

    // Taking hands over the dropped count together with the segments and sets both counters back
    // to zero, so a loss is reported once to whoever takes the queue.
    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 2u);
    EXPECT_EQ(taken.dropped_bytes, 262'145u + 300u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_EQ(queue.dropped_bytes(), 0u);
}

TEST(SegmentQueue, BoundsByCountAndTakesInArrivalOrder) {
    SegmentQueue queue;
    // The first segment alone has 7 bytes, so a dropped count of 7 proves that it was the one
    // evicted. The 256 left have one byte each.
    for (uint16_t i = 0; i < 257; ++i) queue.push_segment(segment("a", i, "b", 2, i == 0 ? 7 : 1));
    EXPECT_EQ(queue.size(), 256u);
    EXPECT_EQ(queue.dropped_bytes(), 7u);  // the first one, evicted by the 257th
    EXPECT_EQ(queue.queued_bytes(), 256u);
    auto taken = queue.take();
    ASSERT_EQ(taken.segments.size(), 256u);
    // Port 0 was evicted, so position i holds port i + 1.
    for (size_t i = 0; i < taken.segments.size(); ++i) EXPECT_EQ(taken.segments[i].src_port, i + 1);
}

// A lent payload only refers to the reader's buffer, which is reused for the next packet. The
// queue outlives that, so moving the segment in is not enough and the bytes must be copied.
TEST(SegmentQueue, KeepsItsOwnCopyOfLentBytes) {
    SegmentQueue queue;
    std::vector<uint8_t> reader_buffer{1, 2, 3};
    CapturedSegment lent = segment("a", 1, "b", 2);
    lent.payload = capture::SegmentPayload::lent(reader_buffer);
    queue.push_segment(std::move(lent));
    reader_buffer.assign({9, 9, 9});  // the reader's next packet
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_FALSE(queue.segments().front().payload.is_lent());
    EXPECT_EQ(queue.segments().front().payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(queue.queued_bytes(), 3u);
}

// --- The decoder of a confirmed socket ---

using testing::Bytes;
using testing::frame;
using testing::join;
using std::chrono::milliseconds;

using testing::t0;

// A segment with a usable sequence number. The flags matter: UnnumberedSegmentsPassInArrivalOrder
// clears them and sets seq to 0 to have its segments pass without ordering.
CapturedSegment server_segment(uint32_t seq, Bytes payload, int64_t captured_at_ms = 1'000'000) {
    CapturedSegment s = segment("1.2.3.4", 7777, "10.0.0.5", 50000);
    s.seq = seq;
    s.flags = capture::kTcpAck | capture::kTcpPsh;
    s.payload = std::move(payload);
    s.captured_at_ms = captured_at_ms;
    return s;
}

// The same segment with its ends swapped. Its sequence numbers belong to the client's stream and
// are ordered apart from the server's.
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

    // The hooks hold a pointer to the fixture and are passed to each feed call, so a test can
    // replace one between calls.
    FeedTest() {
        capture::reset_capture_loss_log();
        handles.split = script.function();
        hooks.on_ping = [this](const CapturedSegment& s, bool inbound) { pings.emplace_back(s.seq, inbound); };
        hooks.on_replay_segment = [this](const CapturedSegment& s, std::string_view direction) {
            replays.emplace_back(s.seq, std::string(direction));
        };
        hooks.on_packet_line = [this](const CapturedSegment& s) { packet_lines.push_back(s.seq); };
    }
    ~FeedTest() override { capture::reset_capture_loss_log(); }

    // Losses are looked up by wall-clock time, not by the monotonic instants the tests feed. Ten
    // minutes on either side of now takes in what the running test has recorded.
    capture::CaptureContinuity losses() const {
        const int64_t now = common::unix_time_ms();
        return capture::assess_capture_continuity(now - 600'000, now + 600'000);
    }
};

TEST_F(FeedTest, WorldDecoderOrdersTheServerStreamAndReportsBothDirections) {
    FlowDecoder decoder = open_decoder(std::string("eth0"), FlowRole::World, t0, handles);
    const Bytes a = frame(30, 1), b = frame(40, 2), c = frame(50, 3);

    // Lengths and numbers fit together: a fills 100 to 129, b fills 130 to 169 and c starts at
    // 170. c arrives before b, so it has to wait in the aligner until b closes the hole.
    feed_flow_direction(decoder, game_socket(), server_segment(100, a), t0, hooks);
    feed_flow_direction(decoder, game_socket(), server_segment(170, c), t0, hooks);
    feed_flow_direction(decoder, game_socket(), client_segment(9000, frame(20, 7)), t0, hooks);
    feed_flow_direction(decoder, game_socket(), server_segment(130, b, 1'000'500), t0, hooks);

    EXPECT_EQ(script.frames, (std::vector<Bytes>{a, b, c}));  // the client's frame never reaches it
    // c was captured at 1'000'000 but is decoded during b's call, and the replay time is that of
    // the segment being fed, b.
    EXPECT_EQ(decoder.context->replay_now, 1'000'500);
    // The hooks run as segments arrive, before ordering, so 170 comes ahead of 130 here although
    // the splitter saw b first.
    EXPECT_EQ(pings, (std::vector<std::pair<uint32_t, bool>>{{100, true}, {170, true}, {9000, false}, {130, true}}));
    EXPECT_EQ(replays, (std::vector<std::pair<uint32_t, std::string>>{
                           {100, "serverTcp"}, {170, "serverTcp"}, {9000, "clientTcp"}, {130, "serverTcp"}}));
    EXPECT_EQ(packet_lines, (std::vector<uint32_t>{100, 170, 9000, 130}));
    EXPECT_EQ(decoder.client_aligner.next(), 9020u);  // ordered, then discarded
    EXPECT_TRUE(decoder.standby_queue.empty());
}

// Both refusals come before any hook: neither a Retired decoder nor a segment of another server
// port leaves a ping or even a packet line.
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

TEST_F(FeedTest, MetadataDecoderQueuesAndDecodesButLeavesTheSharedRecordsAlone) {
    capture::testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::Metadata, t0, handles);
    feed_flow_direction(decoder, game_socket(), server_segment(100, frame(30, 1)), t0, hooks);
    feed_flow_direction(decoder, game_socket(), client_segment(5, frame(20, 2)), t0, hooks);
    // A hole that is never filled.
    feed_flow_direction(decoder, game_socket(), server_segment(230, frame(30, 3)), t0 + milliseconds(3000), hooks);

    // Two server frames; the client's frame is not decoded, though the standby queue keeps it,
    // since a World decoder would need the segments of both directions.
    EXPECT_EQ(script.frames.size(), 2u);
    EXPECT_EQ(decoder.standby_queue.size(), 3u);
    EXPECT_TRUE(pings.empty());
    EXPECT_TRUE(replays.empty());
    EXPECT_EQ(packet_lines.size(), 3u);
    // The gap is logged for a Metadata decoder but not recorded as a capture loss, which is left
    // to the decoder with the World role.
    EXPECT_EQ(log.matching("[SEQ_GAP]").size(), 1u);
    EXPECT_EQ(losses().loss_count, 0u);

    const auto taken = take_standby_queue(decoder);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].seq, 100u);
    EXPECT_EQ(taken[2].seq, 230u);
    EXPECT_TRUE(decoder.standby_queue.empty());
    EXPECT_EQ(losses().loss_count, 0u);  // nothing was dropped
}

TEST_F(FeedTest, StandbyQueueOverflowIsRecordedWhenTaken) {
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::Metadata, t0, handles);
    uint32_t seq = 1;
    // 260 segments of 3 bytes make 780 bytes, far below the byte limit, so it is the count limit
    // that evicts the first four.
    for (int i = 0; i < 260; ++i, seq += 3) {
        feed_flow_direction(decoder, game_socket(), server_segment(seq, Bytes(3, 0x80)), t0, hooks);
    }
    EXPECT_EQ(take_standby_queue(decoder).size(), 256u);
    const capture::CaptureContinuity verdict = losses();
    // The four evicted segments give one loss entry, written when the queue is taken.
    EXPECT_EQ(verdict.loss_count, 1u);
    EXPECT_EQ(verdict.reason, "unsupported-capture-loss:owned-flow-buffer-loss");
}

TEST_F(FeedTest, GapIsLoggedRecordedAndDropsThePartialFrame) {
    capture::testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    const Bytes split_frame = frame(80, 4), after = frame(30, 5);
    // The first half of a frame, then a 100-byte hole, then whole frames.
    feed_flow_direction(decoder, game_socket(),
                        server_segment(1000, Bytes(split_frame.begin(), split_frame.begin() + 40)), t0, hooks);
    feed_flow_direction(decoder, game_socket(), server_segment(1140, after), t0 + milliseconds(1000), hooks);
    // After 1000 ms the hole may still be filled, so the segment is held back and nothing is
    // logged.
    EXPECT_TRUE(log.matching("[SEQ_GAP]").empty());
    // The wait is counted from t0, when the stream last moved on, and not from the first segment
    // behind the hole; that is why the log line says 3000 ms and not 2000.
    feed_flow_direction(decoder, game_socket(), server_segment(1170, after), t0 + milliseconds(3000), hooks);

    // The 40 bytes held from the split frame are thrown away with the gap. Kept, they would be
    // joined to bytes of a later frame and spoil the frames after the hole.
    EXPECT_EQ(script.frames, (std::vector<Bytes>{after, after}));
    EXPECT_TRUE(decoder.accumulator.buffer.empty());
    const auto lines = log.matching("[SEQ_GAP]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN stream::multi_flow - [SEQ_GAP] socket=" + debug_form(game_socket()) +
                            " missing=100B waited=3000ms"),
              std::string::npos)
        << lines[0];
    const capture::CaptureContinuity verdict = losses();
    EXPECT_EQ(verdict.loss_count, 1u);
    EXPECT_EQ(verdict.missing_bytes, 100u);
    EXPECT_EQ(verdict.reason, "bounded-sequence-gap-recovered");  // waited long enough to count as bounded
}

TEST_F(FeedTest, UnnumberedSegmentsPassInArrivalOrder) {
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    const Bytes a = frame(30, 1), b = frame(20, 2);
    CapturedSegment first = server_segment(0, a), second = server_segment(0, b);
    // Both segments claim number 0, so an aligner would see the second as a repeat of the first.
    // Without flags they go round it, and it stays unstarted.
    first.flags = second.flags = 0;
    feed_flow_direction(decoder, game_socket(), first, t0, hooks);
    feed_flow_direction(decoder, game_socket(), second, t0, hooks);
    EXPECT_EQ(script.frames, (std::vector<Bytes>{a, b}));
    EXPECT_FALSE(decoder.server_aligner.started);
}

TEST_F(FeedTest, StalledServerStreamIsClearedAndReanchored) {
    capture::testing::LogLines log;
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    // Bytes that never make a frame: no progress. 8,191 bytes over 30 s is not enough.
    uint32_t seq = 1;
    // Eight segments bring 8'000 bytes by 28 s, and 191 more make 8'191 at 31 s. The single byte
    // at 31.5 s reaches 8'192, and only then are both the time and the byte count enough.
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
    // An unstarted aligner takes its expected number from the next segment. Without this, the jump
    // from 8'193 to 5'000'000 below would count as a gap.
    EXPECT_FALSE(decoder.server_aligner.started);
    EXPECT_EQ(decoder.bytes_since_progress, 0u);
    EXPECT_EQ(losses().reason, "unsupported-capture-loss:parser-resync");

    // The next server segment sets the expected number afresh: no gap.
    const Bytes fresh = frame(25, 6);
    feed_flow_direction(decoder, game_socket(), server_segment(5'000'000, fresh), t0 + milliseconds(32'000), hooks);
    EXPECT_EQ(decoder.server_aligner.next(), 5'000'025u);
    EXPECT_TRUE(log.matching("[SEQ_GAP]").empty());
    // Still the one entry of the resync: the new anchor adds no loss of its own.
    EXPECT_EQ(losses().loss_count, 1u);
}

// Frames of a random stream, cut into random segments that arrive shuffled
// within a window: the splitter sees exactly the frames that were sent.
TEST_F(FeedTest, ShuffledSegmentsReachTheSplitterAsTheSentFrames) {
    // A fixed seed makes the run repeatable.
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
    // The first cut stays in front, because the first segment fed sets the expected number and
    // anything before it would be taken as old. Swaps in a row can carry one cut several places
    // back.
    for (size_t i = 1; i + 1 < cuts.size(); ++i) {
        if (rng() % 3 == 0) std::swap(cuts[i], cuts[i + 1]);
    }
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    // Number 0 comes 65'536 bytes into a stream of at least 200'000, so ordering has to compare
    // numbers across the wrap. All segments are fed at t0, so no hole gets old enough to be given
    // up.
    const uint32_t first = 0xFFFF'0000;  // wraps on the way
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

// The decoder does not catch the error itself; the router does, as
// FailingDecoderIsResetAloneAndRecorded shows, and resets only the socket concerned.
TEST_F(FeedTest, SplitterFailurePassesToTheCaller) {
    handles.split = [](DecodeState&, ByteView) -> uint64_t { throw std::runtime_error("malformed"); };
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    EXPECT_THROW(feed_flow_direction(decoder, game_socket(), server_segment(1, frame(10, 1)), t0, hooks),
                 std::runtime_error);
}

// Whether another thread is kept from reading under the lock right now.
bool held_elsewhere(common::WriterPreferringMutex& mutex) {
    // The try runs on a thread of its own because the calling one may hold the batch, on which its
    // own locks nest. Waiting for the result here keeps the mutex reference valid for that thread.
    return std::async(std::launch::async, [&mutex] {
               const bool got = mutex.try_lock_shared();
               if (got) mutex.unlock_shared();
               return !got;
           }).get();
}

TEST_F(FeedTest, AWorldSegmentIsFedAsOneWriteBatchOnTheStoreLock) {
    common::WriterPreferringMutex store_mutex;
    hooks.store_mutex = &store_mutex;
    struct Case {
        FlowRole role;
        bool held;
    };
    // Outside the loop: the hooks still point at them after it.
    std::vector<bool> held;       // in the replay hook (World only), then in the split
    std::vector<bool> line_held;  // in the raw packet line hook
    for (const Case c : {Case{FlowRole::World, true}, Case{FlowRole::Metadata, false}}) {
        SCOPED_TRACE(debug_form(std::optional<FlowRole>(c.role)));
        held.clear();
        line_held.clear();
        hooks.on_replay_segment = [&](const CapturedSegment&, std::string_view) {
            // The hook's own lock nests on the batch.
            std::unique_lock lock(store_mutex);
            held.push_back(held_elsewhere(store_mutex));
        };
        handles.split = [&](DecodeState&, ByteView bytes) -> uint64_t {
            held.push_back(held_elsewhere(store_mutex));
            return bytes.size();
        };
        // The raw packet line is a file write: never under the store's lock.
        hooks.on_packet_line = [&](const CapturedSegment&) { line_held.push_back(held_elsewhere(store_mutex)); };
        FlowDecoder decoder = open_decoder(std::nullopt, c.role, t0, handles);
        feed_flow_direction(decoder, game_socket(), server_segment(100, frame(30, 1)), t0, hooks);
        // A World decoder calls the replay hook and the split, both under the lock: two true
        // values. A Metadata decoder skips the replay hook, which leaves one false value from the
        // split.
        EXPECT_EQ(held, std::vector<bool>(c.role == FlowRole::World ? 2 : 1, c.held));
        EXPECT_EQ(line_held, std::vector<bool>{false});
        // The batch ends with the feed call, so other threads can read the store between segments.
        EXPECT_FALSE(held_elsewhere(store_mutex));
    }

    // A failing split ends the batch too.
    handles.split = [](DecodeState&, ByteView) -> uint64_t { throw std::runtime_error("malformed"); };
    FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, t0, handles);
    EXPECT_THROW(feed_flow_direction(decoder, game_socket(), server_segment(1, frame(10, 1)), t0, hooks),
                 std::runtime_error);
    // The lock must be released while the exception unwinds, or readers of the store would be shut
    // out from then on.
    EXPECT_FALSE(held_elsewhere(store_mutex));
}

// --- The flow table and the segment router ---

using ::testing::EndsWith;
using testing::bundle_frame;

constexpr int64_t kCapturedAt = 1'700'000'000'000;  // after game_socket()'s process started
// The constructor of RouterTest hands these two fill bytes to the scripted splitter. A frame
// filled with the first counts as showing the own character, and one filled with the second makes
// the splitter throw.
constexpr uint8_t kOwnCharacterFill = 0xC1;
constexpr uint8_t kFailingFill = 0xEE;

// Sockets made here differ only in the server's port, so they share the client's address, port and
// process, and the port alone must keep them apart.
SocketKey socket_on(uint16_t remote_port) {
    SocketKey key = game_socket();
    key.remote_port = remote_port;
    return key;
}

CapturedSegment from_server(const SocketKey& key, uint32_t seq, Bytes payload,
                            std::optional<std::string> device = std::string("eth0")) {
    CapturedSegment s;
    s.device = std::move(device);
    s.src_ip = key.remote;
    s.dst_ip = key.local;
    s.src_port = key.remote_port;
    s.dst_port = key.local_port;
    s.seq = seq;
    s.flags = capture::kTcpAck | capture::kTcpPsh;
    s.payload = std::move(payload);
    s.captured_at_ms = kCapturedAt;
    return s;
}

CapturedSegment from_client(const SocketKey& key, uint32_t seq, Bytes payload) {
    CapturedSegment s = from_server(key, seq, std::move(payload));
    std::swap(s.src_ip, s.dst_ip);
    std::swap(s.src_port, s.dst_port);
    return s;
}

// One half of a TCP handshake, with no payload. The client sends SYN alone; the server answers
// with SYN and ACK, where ack is the client's number plus one.
CapturedSegment syn(const SocketKey& key, bool server, uint32_t seq, uint32_t ack) {
    CapturedSegment s = server ? from_server(key, seq, {}) : from_client(key, seq, {});
    s.ack = ack;
    s.flags = server ? (capture::kTcpSyn | capture::kTcpAck) : capture::kTcpSyn;
    return s;
}

struct RouterTest : ::testing::Test {
    testing::ScriptedSplitter script;
    MultiFlow table;
    bool name_known = false;
    std::vector<FlowKey> cloned;
    int ping_resets = 0;
    std::vector<uint32_t> packet_lines;
    std::vector<std::pair<uint16_t, uint32_t>> world_feeds;  // (server port, seq) seen by a World decoder

    RouterTest() {
        capture::reset_capture_loss_log();
        script.own_character_on = kOwnCharacterFill;
        script.throw_on = kFailingFill;
        table.handles.split = script.function();
        table.port_detector = std::make_shared<capture::CombatPortDetector>();
        table.hooks.own_character_known = [this] { return name_known; };
        table.hooks.clone_flow_identity = [this](const FlowKey& key) { cloned.push_back(key); };
        table.hooks.reset_ping_tracker = [this] { ++ping_resets; };
        table.decoder_hooks.on_packet_line = [this](const CapturedSegment& s) { packet_lines.push_back(s.seq); };
        // The decoder calls this hook for the World role only, which makes world_feeds a record of
        // what reached a World decoder and leaves out probes and Metadata decoders.
        table.decoder_hooks.on_replay_segment = [this](const CapturedSegment& s, std::string_view) {
            world_feeds.emplace_back(s.src_port, s.seq);
        };
    }
    ~RouterTest() override { capture::reset_capture_loss_log(); }

    // Puts a flow straight into the table with the epoch given, without touching epoch_counter. A
    // flow that is not owned stands for a paused socket, whose segments wait.
    void add_flow(const SocketKey& key, bool owned = true, uint64_t epoch = 0) {
        FlowEntry entry{key, {}};
        entry.flow.owned = owned;
        entry.flow.epoch = epoch;
        table.flows.push_back(std::move(entry));
    }
    // The key must have been added before, since the entry is used right after the check.
    SocketFlow& flow(const SocketKey& key) {
        FlowEntry* entry = find_flow(table, key);
        EXPECT_NE(entry, nullptr);
        return entry->flow;
    }
    // An empty result means that the socket has no decoder: it was not confirmed yet, or its
    // decoder was dropped.
    std::optional<FlowRole> role(const SocketKey& key) {
        const SocketFlow& f = flow(key);
        return f.decoder ? std::optional<FlowRole>(f.decoder->role) : std::nullopt;
    }
    void route(CapturedSegment s, MonotonicInstant at = t0) { route_segment(table, std::move(s), at); }
    // A bundle confirms a probe at once.
    void confirm(const SocketKey& key, uint32_t seq = 100) { route(from_server(key, seq, bundle_frame(40))); }
};

// The table has no flows, so an admitted segment shows up as one unowned buffer. Names are
// compared without outer white space and without regard to case. A manual device also refuses a
// segment that names none, while no manual device admits everything here.
TEST_F(RouterTest, ManualDeviceAdmitsOnlyMatchingSegments) {
    struct Case {
        std::optional<std::string> manual;
        std::optional<std::string> device;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {" Wi-Fi\t", std::string("WI-FI"), true},
        {"eth0", std::string("  Eth0 "), true},
        {"eth0", std::string("eth1"), false},
        {"eth0", std::nullopt, false},
        {std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        table.unowned.clear();
        table.port_detector->set_manual_device(c.manual);
        route(from_server(game_socket(), 1, frame(20, 1), c.device));
        EXPECT_EQ(table.unowned.size(), c.admitted ? 1u : 0u) << c.manual.value_or("None");
    }
}

TEST_F(RouterTest, SegmentsWithoutAnOwnedFlowWaitInQueues) {
    route(from_server(socket_on(9000), 1, frame(20, 1)), t0);
    route(from_server(socket_on(9000), 21, frame(20, 2)), t0 + milliseconds(50));
    ASSERT_EQ(table.unowned.size(), 1u);
    EXPECT_EQ(table.unowned[0].key, flow_key_of(from_server(socket_on(9000), 1, {})));
    // The buffer keeps the time of its first segment; the one 50 ms later joins the queue without
    // renewing it.
    EXPECT_EQ(table.unowned[0].buffer.created_at, t0);
    EXPECT_EQ(table.unowned[0].buffer.queue.size(), 2u);

    // With the first one these make 40 different flows, and the number of buffers stops at
    // kMaxUnownedBuffers.
    for (uint16_t port = 9001; port < 9040; ++port) route(from_server(socket_on(port), 1, frame(20, 1)));
    EXPECT_EQ(table.unowned.size(), kMaxUnownedBuffers);
    EXPECT_EQ(find_flow(table, game_socket()), nullptr);

    // A paused socket keeps its own segments, in either direction.
    add_flow(game_socket(), /*owned=*/false);
    route(from_server(game_socket(), 1, frame(20, 1)));
    // The two directions would have different flow keys, but both match the paused socket and so
    // share its pending queue, in which nothing is probed.
    route(from_client(game_socket(), 7, frame(20, 1)));
    EXPECT_EQ(flow(game_socket()).pending.size(), 2u);
    EXPECT_EQ(table.unowned.size(), kMaxUnownedBuffers);
    EXPECT_TRUE(flow(game_socket()).probes.empty());
}

TEST_F(RouterTest, OwnedFlowIgnoresWhatItCannotProbe) {
    add_flow(game_socket());
    CapturedSegment early = from_server(game_socket(), 1, bundle_frame(40));
    // The socket's start counts 100-nanosecond ticks from 1601: 133'000'000'000'000'000 / 10'000 -
    // 11'644'473'600'000 = 1'655'526'400'000 ms in Unix time. An older segment belongs to an
    // earlier user of the same ports.
    early.captured_at_ms = 1'655'526'399'999;  // one ms before the owning process started
    route(early);
    route(from_client(game_socket(), 1, bundle_frame(40)));  // the client's side is never probed
    route(from_server(game_socket(), 1, {}));                // nor an empty payload
    EXPECT_TRUE(script.frames.empty());
    EXPECT_TRUE(flow(game_socket()).probes.empty());
    EXPECT_FALSE(flow(game_socket()).decoder);

    // Captured in the very millisecond the process started: the bound is inclusive. A plain frame
    // opens a probe but does not confirm it.
    CapturedSegment started = from_server(game_socket(), 1, frame(20, 1));
    started.captured_at_ms = 1'655'526'400'000;
    route(started);
    EXPECT_EQ(flow(game_socket()).probes.size(), 1u);

    // A segment the probe cannot hold ends that probe.
    route(from_server(game_socket(), 21, Bytes(kProbeMaxBytes, 0)));
    EXPECT_TRUE(flow(game_socket()).probes.empty());
    EXPECT_FALSE(flow(game_socket()).decoder);
}

TEST_F(RouterTest, HandshakeHalvesAndRetransmittedSynAreNoRestart) {
    capture::testing::LogLines log;
    const SocketKey a = game_socket();
    const SocketKey b = socket_on(7778);
    add_flow(a);
    add_flow(b);

    route(syn(a, false, 1000, 0));     // restart: nothing known of this socket yet
    // ack 1001 is the client's 1000 + 1, which ties this half to the handshake already counted, so
    // the epoch stays at 1.
    route(syn(a, true, 5000, 1001));   // the server's half of the same handshake
    route(syn(a, false, 1000, 0));     // retransmitted
    EXPECT_EQ(flow(a).epoch, 1u);
    EXPECT_EQ(log.matching("[FLOW_TCP_RESTART]").size(), 1u);
    // 2000 differs from the known client number 1000, so this SYN cannot be a retransmission.
    route(syn(a, false, 2000, 0));     // a new connection on the same socket
    EXPECT_EQ(flow(a).epoch, 2u);

    // The server's half first, with the client's sequence number wrapping.
    route(syn(b, true, 5000, 0));
    // 0xFFFF'FFFF + 1 wraps to 0, the ack of the server's half, so the two halves are one
    // handshake and the restart counted for the first stays the only one.
    route(syn(b, false, 0xFFFF'FFFF, 0));
    EXPECT_EQ(flow(b).epoch, 3u);
    // The counter belongs to the whole table: two restarts on a and one on b make 3. That lets
    // epochs of different sockets be compared to see which connection is newer.
    EXPECT_EQ(table.epoch_counter, 3u);

    EXPECT_THAT(log.matching("[FLOW_TCP_RESTART]"),
                ::testing::ElementsAre(EndsWith("[FLOW_TCP_RESTART] socket=" + debug_form(a) +
                                                " direction=false seq=1000"),
                                       EndsWith("direction=false seq=2000"), EndsWith("direction=true seq=5000")));
    // Each SYN gets its packet line, restart or not, although no decoder exists on either socket.
    EXPECT_EQ(packet_lines, (std::vector<uint32_t>{1000, 5000, 1000, 2000, 5000, 0xFFFF'FFFF}));
}

TEST_F(RouterTest, RestartDropsTheDecoderAndForgetsTheActiveSocket) {
    const SocketKey a = game_socket();
    add_flow(a);
    confirm(a);
    ASSERT_EQ(table.active, a);
    ASSERT_TRUE(table.port_detector->confirmed_flow());
    const int resets_before = ping_resets;

    // A new connection makes all that was learnt from the old one stale: the decoder, the active
    // socket, the confirmed flow in the port detector and the ping figures go together.
    route(syn(a, false, 77, 0));
    EXPECT_FALSE(flow(a).decoder);
    EXPECT_FALSE(table.active);
    EXPECT_FALSE(table.port_detector->confirmed_flow());
    EXPECT_EQ(ping_resets, resets_before + 1);

    // The socket is probed afresh.
    route(from_server(a, 9000, frame(20, 1)));
    EXPECT_EQ(flow(a).probes.size(), 1u);
}

TEST_F(RouterTest, TlsOrHttpFirstPayloadMarksTheSocketForGood) {
    struct Case {
        const char* name;
        Bytes payload;
        bool game;
    };
    const std::string http = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"tls handshake", {0x16, 0x03, 0x01, 0x00, 0x05}, false},
        {"tls application data", {0x17, 0x03, 0x03, 0x00}, false},
        {"http status line", Bytes(http.begin(), http.end()), false},
        {"record type outside tls", {0x18, 0x03, 0x03, 0x00}, true},
        {"tls version too high", {0x16, 0x03, 0x05, 0x00}, true},
        {"short", {0x16, 0x03}, true},
    };
    // The mark stays on a socket, so each case needs one of its own.
    uint16_t port = 8000;
    for (const Case& c : cases) {
        const SocketKey key = socket_on(port++);
        add_flow(key);
        route(from_server(key, 1, c.payload));
        EXPECT_EQ(flow(key).not_game_stream, !c.game) << c.name;
        EXPECT_EQ(flow(key).probes.size(), c.game ? 1u : 0u) << c.name;
        if (!c.game) {
            // A bundle that would confirm a probe on another socket, numbered to follow the first
            // payload. It must change nothing here, since the mark is not looked at again. The
            // short payload above is too little to tell, so that socket is probed as usual.
            confirm(key, 1 + static_cast<uint32_t>(c.payload.size()));
            EXPECT_FALSE(flow(key).decoder) << c.name;
            EXPECT_TRUE(flow(key).probes.empty()) << c.name;
        }
    }
    // The unmarked sockets have seen only a first payload, which confirms nothing, so no socket
    // has become active.
    EXPECT_FALSE(table.active);
}

TEST_F(RouterTest, AtMostFourProbesUntilTheyExpire) {
    const SocketKey a = game_socket();
    add_flow(a);
    // Each device has its own probe, because the same connection may be captured on more than one.
    for (int i = 0; i < 4; ++i) route(from_server(a, 1, frame(20, 1), "dev" + std::to_string(i)));
    // At 9'999 ms the four probes are still within their time, so a fifth device finds no room.
    route(from_server(a, 1, frame(20, 1), std::string("dev4")), t0 + milliseconds(9'999));
    EXPECT_EQ(flow(a).probes.size(), 4u);
    EXPECT_FALSE(flow(a).probes.contains(std::string("dev4")));

    // A probe that exists goes on collecting.
    route(from_server(a, 21, frame(20, 1), std::string("dev0")), t0 + milliseconds(9'999));
    EXPECT_EQ(flow(a).probes.at(std::string("dev0")).ring.size(), 2u);

    route(from_server(a, 1, frame(20, 1), std::string("dev4")), t0 + milliseconds(10'000));
    // At 10'000 ms the four go together. dev0 is among them although it took a segment 1 ms
    // earlier: age counts from the probe's start and not from its last segment.
    ASSERT_EQ(flow(a).probes.size(), 1u);
    EXPECT_TRUE(flow(a).probes.contains(std::string("dev4")));
}

TEST_F(RouterTest, FirstConfirmationMakesTheWorldFlowAndReplaysTheProbedSegments) {
    capture::testing::LogLines log;
    const SocketKey a = game_socket();
    add_flow(a);
    const Bytes first = frame(30, 1), second = bundle_frame(40), third = frame(50, 3);
    // An ordinary frame is held in the probe but is not enough proof. The bundle at 130 = 100 + 30
    // is, and by then both segments must still be there to be replayed.
    route(from_server(a, 100, first));
    EXPECT_FALSE(flow(a).decoder);
    route(from_server(a, 130, second));

    EXPECT_EQ(role(a), FlowRole::World);
    EXPECT_EQ(table.active, a);
    EXPECT_TRUE(flow(a).probes.empty());
    // Decoded once by the probe, then again by the trusted decoder.
    EXPECT_EQ(script.frames, (std::vector<Bytes>{first, second, first, second}));
    // Each segment is listed once: decoding in the probe does not reach the hooks, so the replay
    // records nothing twice.
    EXPECT_EQ(world_feeds, (std::vector<std::pair<uint16_t, uint32_t>>{{7777, 100}, {7777, 130}}));
    EXPECT_THAT(log.matching("[FLOW_HANDOVER]"),
                ::testing::ElementsAre(EndsWith("[FLOW_HANDOVER] None -> " + debug_form(a))));
    const FlowKey expected{"1.2.3.4", "10.0.0.5", 7777, 50000, "eth0"};
    EXPECT_EQ(table.port_detector->confirmed_flow(), expected);
    EXPECT_EQ(table.port_detector->flow_process(), (capture::FlowProcess{a.pid, a.start}));
    EXPECT_EQ(cloned, std::vector<FlowKey>{expected});
    EXPECT_EQ(ping_resets, 1);

    route(from_server(a, 170, third));
    EXPECT_EQ(script.frames.back(), third);
    // One frame more and not two, because with a decoder in place the segment is no longer probed.
    EXPECT_EQ(script.frames.size(), 5u);
}

TEST_F(RouterTest, MetadataFlowIsPromotedWithItsStandbySegments) {
    capture::testing::LogLines log;
    const SocketKey a = game_socket();
    const SocketKey b = socket_on(7778);
    add_flow(a, true, 1);
    add_flow(b, true, 2);
    // a is confirmed first, while no flow has the World role, so it takes it without having shown
    // the own character.
    confirm(a);
    confirm(b, 500);
    EXPECT_EQ(role(b), FlowRole::Metadata);  // the store has not learnt the own character's name
    route(from_server(b, 540, frame(30, 2)));
    EXPECT_EQ(role(b), FlowRole::Metadata);
    EXPECT_EQ(table.active, a);
    // Clears the entry that confirming a left, so that the check below sees only what b's World
    // decoder is fed.
    world_feeds.clear();

    // Showing the own character is what moves the role. The World decoder is made from the standby
    // queue, which already holds this segment, so 570 appears once and after 500 and 540.
    route(from_server(b, 570, frame(30, kOwnCharacterFill)));
    EXPECT_EQ(role(b), FlowRole::World);
    EXPECT_EQ(role(a), FlowRole::Retired);
    EXPECT_EQ(table.active, b);
    EXPECT_TRUE(flow(b).own_character_seen);
    // The new World decoder got everything the Metadata one had seen.
    EXPECT_EQ(world_feeds, (std::vector<std::pair<uint16_t, uint32_t>>{{7778, 500}, {7778, 540}, {7778, 570}}));
    EXPECT_THAT(log.matching("[FLOW_HANDOVER]"),
                ::testing::ElementsAre(EndsWith("None -> " + debug_form(a)),
                                       EndsWith("Some(" + debug_form(a) + ") -> " + debug_form(b))));
    // The port detector has to follow the handover, or it would go on naming the retired socket.
    EXPECT_EQ(table.port_detector->confirmed_flow()->src_port, 7778);
}

TEST_F(RouterTest, WithTheNameKnownANewerSocketTakesTheWorldRole) {
    struct Case {
        uint64_t epoch;
        bool world_has_own_character;
        FlowRole expected;
    };
    const std::vector<Case> cases = {
        {5, true, FlowRole::World},     // newer than the World flow
        {1, true, FlowRole::Metadata},  // older
        {3, true, FlowRole::Metadata},  // same epoch
        {1, false, FlowRole::World},    // the World flow never showed the own character
    };
    for (const Case& c : cases) {
        // A fresh table also drops the hooks and handles set by the fixture; the lines below put
        // back what these cases use.
        table = MultiFlow{};
        table.handles.split = script.function();
        table.hooks.own_character_known = [this] { return name_known; };
        name_known = false;
        const SocketKey a = game_socket();
        const SocketKey b = socket_on(7778);
        add_flow(a, true, 3);
        add_flow(b, true, c.epoch);
        // The name is still unknown here and there is no World flow yet, so a takes the role in
        // each case, with epoch 3.
        confirm(a);
        if (c.world_has_own_character) route(from_server(a, 140, frame(30, kOwnCharacterFill)));
        // Set only after a has the role, so that the name takes effect in the choice made for b.
        name_known = true;
        confirm(b);
        // Epoch 5 beats 3, while 1 and 3 do not, so those sockets become Metadata. In the last
        // case b is older too, but a has not shown the own character and so cannot hold the role
        // against it.
        EXPECT_EQ(role(b), c.expected) << c.epoch;
        EXPECT_EQ(table.active, c.expected == FlowRole::World ? b : a) << c.epoch;
    }
}

TEST_F(RouterTest, RetiredFlowStaysSilentWhileTheWorldFlowIsOwned) {
    capture::testing::LogLines log;
    const SocketKey a = game_socket();
    const SocketKey b = socket_on(7778);
    add_flow(a);
    add_flow(b);
    confirm(a);
    // Gives b the World role directly, without a probe, which retires a.
    activate_flow(table, b, std::string("eth0"));
    ASSERT_EQ(role(a), FlowRole::Retired);
    const size_t frames_before = script.frames.size();

    // This bundle would confirm a probe, but a retired flow is not probed while the World flow is
    // owned, so the splitter sees nothing.
    route(from_server(a, 140, bundle_frame(40)));
    EXPECT_EQ(script.frames.size(), frames_before);
    EXPECT_EQ(role(a), FlowRole::Retired);

    // Once the World flow has lost its socket, the retired one is probed
    // again, but waits for the own character's name before it takes over.
    flow(b).owned = false;
    route(from_server(a, 180, bundle_frame(40)));
    // The bundle is proof enough of a game stream, yet no decoder is made: reprobe marks that the
    // flow has been retired before, and the probe keeps the segment until the name is known.
    EXPECT_FALSE(flow(a).decoder);
    EXPECT_TRUE(flow(a).reprobe);
    EXPECT_EQ(flow(a).probes.size(), 1u);
    EXPECT_EQ(table.active, b);

    name_known = true;
    // A plain frame is enough now, because the bundle held in the same probe has already given the
    // proof. 220 follows from 180 + 40.
    route(from_server(a, 220, frame(30, 5)));
    EXPECT_EQ(role(a), FlowRole::World);
    // The new decoder is told to wait for the own character, since this socket has lost the World
    // role once already.
    EXPECT_TRUE(flow(a).decoder->context->wait_for_own_character);
    EXPECT_FALSE(flow(a).reprobe);
    EXPECT_EQ(table.active, a);
    EXPECT_THAT(log.matching("[FLOW_HANDOVER]").back(),
                EndsWith("Some(" + debug_form(b) + ") -> " + debug_form(a)));
}

TEST_F(RouterTest, FailingDecoderIsResetAloneAndRecorded) {
    capture::testing::LogLines log;
    const auto crash_log = test_folder::folder_for_test("router") / "crash.log";
    common::install_panic_hook(crash_log);
    const SocketKey a = game_socket();
    const SocketKey b = socket_on(7778);
    add_flow(a);
    add_flow(b);
    confirm(a);
    // The name is unknown, so b becomes Metadata beside a. The test needs one decoder of each role
    // to compare what a failure records.
    confirm(b, 500);
    ASSERT_EQ(table.active, a);
    ASSERT_EQ(role(b), FlowRole::Metadata);

    route(from_server(a, 140, frame(30, kFailingFill)));
    EXPECT_THAT(log.matching("[PARSE_PANIC]"),
                ::testing::ElementsAre(EndsWith("[PARSE_PANIC] socket=" + debug_form(a) +
                                                " resetting this decoder only")));
    EXPECT_FALSE(flow(a).decoder);
    // The World decoder's failure costs data of the session, so one loss is recorded.
    EXPECT_EQ(capture::capture_loss_log().size(), 1u);
    const int64_t now_ms = common::unix_time_ms();
    EXPECT_EQ(capture::assess_capture_continuity(now_ms - 600'000, now_ms + 600'000).loss_count, 1u);
    std::stringstream crash;
    crash << std::ifstream(crash_log).rdbuf();
    // The exception was caught by the router, yet its text must still reach the crash log.
    EXPECT_THAT(crash.str(), ::testing::HasSubstr("scripted decoder failure"));

    // The other socket decodes on; a failure there records no loss.
    const Bytes next = frame(30, 9);
    route(from_server(b, 540, next));
    EXPECT_EQ(script.frames.back(), next);
    route(from_server(b, 570, frame(30, kFailingFill)));
    EXPECT_FALSE(flow(b).decoder);
    EXPECT_EQ(log.matching("[PARSE_PANIC]").size(), 2u);
    // Still one entry: the Metadata decoder had no part in the recorded session, so its failure is
    // only logged.
    EXPECT_EQ(capture::capture_loss_log().size(), 1u);

    // The failed socket is probed again and, still the active one, gets a
    // World decoder back.
    route(from_server(a, 170, frame(20, 1)));
    EXPECT_EQ(flow(a).probes.size(), 1u);
    route(from_server(a, 190, bundle_frame(40)));
    EXPECT_EQ(role(a), FlowRole::World);
    EXPECT_EQ(table.active, a);
}

}  // namespace
}  // namespace stream
