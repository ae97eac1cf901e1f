#include "app/flow_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../capture/log_lines.h"
#include "../stream/scripted_splitter.h"
#include "capture/capture_continuity.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"

namespace app {
namespace {

using namespace stream;
using store::StoreHandle;

using capture::CapturedSegment;
using stream::MonotonicInstant;
using capture::SocketKey;
using stream::testing::Bytes;
using stream::testing::bundle_frame;
using stream::testing::frame;
using capture::testing::LogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int64_t kBaseMs = 1'750'000'000'000;

SocketKey socket_on(uint16_t local_port, uint32_t pid = 4242) {
    return SocketKey{pid, std::nullopt, 0x0A000005, local_port, 0x01020304, 7777};
}

CapturedSegment from_server(const SocketKey& key, uint32_t seq, Bytes payload, int64_t at_ms = kBaseMs) {
    CapturedSegment s;
    s.device = "eth0";
    s.src_ip = key.remote;
    s.dst_ip = key.local;
    s.src_port = key.remote_port;
    s.dst_port = key.local_port;
    s.seq = seq;
    s.flags = capture::kTcpAck | capture::kTcpPsh;
    s.payload = std::move(payload);
    s.captured_at_ms = at_ms;
    return s;
}

CapturedSegment from_client(const SocketKey& key, uint32_t seq, Bytes payload, int64_t at_ms = kBaseMs) {
    CapturedSegment s = from_server(key, seq, std::move(payload), at_ms);
    std::swap(s.src_ip, s.dst_ip);
    std::swap(s.src_port, s.dst_port);
    return s;
}

// A dispatcher on a fake TCP table and a hand-driven clock.
struct Harness {
    MonotonicInstant clock = MonotonicInstant(1000h);
    std::vector<SocketKey> rows;
    std::optional<std::string> scan_error;
    int scans = 0;
    uint64_t marker = 0;
    uint64_t merchant_generation = 0;
    int64_t wall_ms = kBaseMs;

    StoreHandle store = store::new_data_storage();
    std::shared_ptr<capture::CombatPortDetector> detector = std::make_shared<capture::CombatPortDetector>();
    std::shared_ptr<capture::PingTracker> ping = std::make_shared<capture::PingTracker>();
    stream::testing::ScriptedSplitter script;
    // What the trusted decoders on the main store consumed (probes decode on
    // private stores and are left out).
    std::vector<stream::testing::Bytes> decoded;
    int ping_resets = 0;
    int routine = 0;  // segments the dispatcher called routine
    std::unique_ptr<stream::CaptureDispatcher> dispatcher;

    Harness() {
        capture::reset_capture_loss_log();
        stream::DispatcherSources sources;
        sources.owned_sockets = [this]() -> Result<std::vector<SocketKey>> {
            ++scans;
            if (scan_error) return fail(*scan_error);
            return rows;
        };
        sources.now = [this] { return clock; };
        sources.wall_clock_ms = [this] { return wall_ms; };
        sources.merchant_marker = [this] { return marker; };
        sources.merchant_generation = [this] { return merchant_generation; };
        sources.routine_segment = [this] { ++routine; };
        DispatcherInputs inputs{store, nullptr, nullptr, detector, ping, {}};
        auto inner = script.function();
        dispatcher = std::make_unique<stream::CaptureDispatcher>(
            new_flow_table(inputs,
                           [this, inner](stream::DecodeState& state, common::ByteView bytes) -> uint64_t {
        auto& ctx = static_cast<protocol::StreamProcessor&>(state);
                               const size_t before = script.frames.size();
                               const uint64_t used = inner(ctx, bytes);
                               if (ctx.store == store) {
                                   decoded.insert(decoded.end(), script.frames.begin() + before, script.frames.end());
                               }
                               return used;
                           }),
            std::move(sources));
        table().hooks.reset_ping_tracker = [this, wired = table().hooks.reset_ping_tracker] {
            ++ping_resets;
            wired();
        };
    }
    ~Harness() { capture::reset_capture_loss_log(); }

    stream::MultiFlow& table() { return dispatcher->table(); }
    void wake(std::optional<CapturedSegment> segment = std::nullopt) { dispatcher->wake(std::move(segment)); }
    void advance(std::chrono::milliseconds by) { clock += by; }
    // Advances past the refresh period and wakes.
    void refresh(std::optional<CapturedSegment> segment = std::nullopt) {
        advance(500ms);
        wake(std::move(segment));
    }
    stream::SocketFlow* flow(const SocketKey& key) {
        stream::FlowEntry* entry = stream::find_flow(table(), key);
        return entry ? &entry->flow : nullptr;
    }
    std::vector<SocketKey> flow_keys() {
        std::vector<SocketKey> keys;
        for (const auto& entry : table().flows) keys.push_back(entry.key);
        return keys;
    }
};

TEST(CaptureDispatcher, FirstWakeRefreshesAtOnceThenAtMostEvery500ms) {
    for (const bool with_segment : {false, true}) {
        SCOPED_TRACE(with_segment);
        Harness h;
        LogLines log;
        const SocketKey a = socket_on(50000);
        h.rows = {a};
        h.wake(with_segment ? std::optional(from_server(a, 100, stream::testing::frame(30, 1))) : std::nullopt);
        EXPECT_EQ(h.scans, 1);
        EXPECT_EQ(h.flow_keys(), std::vector<SocketKey>{a});
        EXPECT_THAT(log.matching("[FLOW_OPEN]"), ElementsAre(HasSubstr("[FLOW_OPEN] socket=" + stream::debug_form(a))));
        EXPECT_EQ(h.detector->owned_sockets(), std::vector<SocketKey>{a});
        EXPECT_EQ(h.flow(a)->epoch, 1u);
        // The segment of that wake-up reached the new flow's probe.
        EXPECT_EQ(h.flow(a)->probes.size(), with_segment ? 1u : 0u);

        h.advance(499ms);
        h.wake();
        EXPECT_EQ(h.scans, 1);
        h.advance(1ms);
        h.wake();
        EXPECT_EQ(h.scans, 2);
    }
}

// Without traffic the task sleeps until the next duty: each step below
// advances the clock straight to next_wake(), as the task's wait does, and
// the duty must be done there: a buffered segment replayed when its socket
// is listed, the active socket given up 4 s after it went missing, and
// otherwise a quiet refresh every 5 s.
TEST(CaptureDispatcher, IdleWakeUpsFallOnTheNextDuty) {
    Harness h;
    const SocketKey a = socket_on(50000);
    EXPECT_LE(h.dispatcher->next_wake(), h.clock);  // the first refresh at once
    h.wake();
    const MonotonicInstant t0 = h.clock;
    EXPECT_EQ(h.dispatcher->next_wake(), t0 + 5s);

    // A segment between refreshes asks for the next one 500 ms after the last.
    h.advance(100ms);
    const Bytes bundle = bundle_frame(40);
    h.wake(from_server(a, 100, bundle));
    EXPECT_EQ(h.table().unowned.size(), 1u);
    EXPECT_EQ(h.dispatcher->next_wake(), t0 + 500ms);
    const int scans = h.scans;
    h.clock = h.dispatcher->next_wake();
    h.wake();
    EXPECT_EQ(h.scans, scans + 1);
    // Still unlisted: its buffer's 4 s are the next duty.
    EXPECT_EQ(h.dispatcher->next_wake(), t0 + 100ms + 4s);

    // Listed meanwhile, without a packet: the buffer is replayed at that wake.
    h.rows = {a};
    h.clock = h.dispatcher->next_wake();
    h.wake();
    ASSERT_NE(h.flow(a), nullptr);
    EXPECT_EQ(h.decoded, std::vector<Bytes>{bundle});
    ASSERT_EQ(h.table().active, a);
    EXPECT_TRUE(h.table().unowned.empty());
    const MonotonicInstant listed = h.clock;
    EXPECT_EQ(h.dispatcher->next_wake(), listed + 5s);

    // Gone from the table: the quiet refresh notices, then the active
    // socket's 4 s grace is the next duty.
    h.rows = {};
    h.clock = h.dispatcher->next_wake();
    h.wake();
    const MonotonicInstant missed = h.clock;
    EXPECT_EQ(h.flow(a)->absent_since, missed);
    EXPECT_EQ(h.dispatcher->next_wake(), missed + 4s);
    h.clock = h.dispatcher->next_wake();
    h.wake();
    EXPECT_FALSE(h.table().active);
    EXPECT_EQ(h.dispatcher->next_wake(), h.clock + 5s);

    // The retirement 180 s after the miss falls on a wake-up of its own.
    while (h.flow(a) != nullptr && h.clock < missed + 200s) {
        h.clock = h.dispatcher->next_wake();
        h.wake();
    }
    EXPECT_EQ(h.flow(a), nullptr);
    EXPECT_EQ(h.clock, missed + 180s);
}

// The live tables are read again only after captured traffic, a failed
// read, or the quiet period.
TEST(OwnershipReadGate, ReadsAgainOnTrafficFailureOrTheQuietPeriod) {
    struct Case {
        const char* name;
        uint64_t traffic_now;
        std::chrono::milliseconds later;
        bool failed_before;
        bool due;
    };
    const Case cases[] = {
        {"nothing captured, soon after", 7, 500ms, false, false},
        {"nothing captured, just inside the quiet period", 7, kOwnershipQuietReread - 1ms, false, false},
        {"nothing captured, quiet period over", 7, kOwnershipQuietReread, false, true},
        {"a segment captured since", 8, 500ms, false, true},
        {"the last read failed", 7, 500ms, true, true},
    };
    const MonotonicInstant start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnershipReadGate gate;
        EXPECT_TRUE(gate.due(7, start));  // never read yet
        gate.read(7, start);
        if (c.failed_before) gate.forget();
        EXPECT_EQ(gate.due(c.traffic_now, start + c.later), c.due);
    }
}

// Only a segment of an owned flow that opens or closes nothing spares the
// live source a read of the tables; any other is news of the table.
TEST(CaptureDispatcher, RoutineSegmentsAreOwnedFlowsWithoutSynFinOrRst) {
    const SocketKey a = socket_on(50000);
    const SocketKey unlisted = socket_on(50001);
    struct Case {
        const char* name;
        bool from_a;
        uint8_t flags;
        bool a_listed;
        uint64_t merchant;
        bool routine;
    };
    const uint8_t data = capture::kTcpAck | capture::kTcpPsh;
    const Case cases[] = {
        {"data on the owned flow", true, data, true, 0, true},
        {"a bare ack on the owned flow", true, capture::kTcpAck, true, 0, true},
        {"a SYN on the owned flow", true, capture::kTcpSyn, true, 0, false},
        {"a SYN and ack on the owned flow", true, capture::kTcpSyn | capture::kTcpAck, true, 0, false},
        {"a FIN on the owned flow", true, capture::kTcpFin | capture::kTcpAck, true, 0, false},
        {"an RST on the owned flow", true, capture::kTcpRst, true, 0, false},
        {"data of a socket not listed", false, data, true, 0, false},
        {"data of a paused flow", true, data, false, 0, false},
        {"data while the merchant holds the connection", true, data, true, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.rows = {a};
        h.wake();
        ASSERT_TRUE(h.flow(a) && h.flow(a)->owned);
        if (!c.a_listed) {
            h.rows = {};
            h.refresh();
            ASSERT_FALSE(h.flow(a)->owned);
        }
        h.marker = c.merchant;
        CapturedSegment segment = from_server(c.from_a ? a : unlisted, 100, frame(30, 1));
        segment.flags = c.flags;
        h.advance(100ms);  // inside the refresh period: the flows stay as they are
        h.wake(std::move(segment));
        EXPECT_EQ(h.routine, c.routine ? 1 : 0);
        // The client's side counts alike.
        if (c.from_a && c.a_listed && !c.merchant) {
            CapturedSegment out = from_client(a, 500, frame(10, 2));
            out.flags = c.flags;
            h.wake(std::move(out));
            EXPECT_EQ(h.routine, c.routine ? 2 : 0);
        }
    }
}

TEST(CaptureDispatcher, PausedSocketQueuesAndIsRestoredWithItsQueueFirst) {
    Harness h;
    LogLines log;
    const SocketKey a = socket_on(50000);
    h.rows = {a};
    const Bytes confirming = bundle_frame(40), queued1 = frame(30, 1), queued2 = frame(20, 2), live = frame(25, 3);
    h.wake(from_server(a, 100, confirming));
    ASSERT_TRUE(h.flow(a)->decoder);
    EXPECT_EQ(h.table().active, a);

    h.rows = {};
    h.refresh();
    h.refresh();  // a second miss logs nothing more
    const auto paused = log.matching("[FLOW_OWNERSHIP_PAUSED]");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_THAT(paused[0], HasSubstr("socket=" + stream::debug_form(a) + " owned_rows=0 role=Some(World)"));
    EXPECT_FALSE(h.flow(a)->owned);
    EXPECT_TRUE(h.detector->owned_sockets()->empty());

    h.advance(100ms);
    h.wake(from_server(a, 140, queued1));
    h.wake(from_server(a, 170, queued2));
    EXPECT_EQ(h.flow(a)->pending.size(), 2u);
    EXPECT_EQ(h.decoded, std::vector<stream::testing::Bytes>{confirming});

    // Back 12 s after the first miss.
    h.rows = {a};
    h.advance(12'500ms - 1'100ms);
    h.wake(from_server(a, 190, live));
    EXPECT_THAT(log.matching("[FLOW_OWNERSHIP_RESTORED]"),
                ElementsAre(HasSubstr("[FLOW_OWNERSHIP_RESTORED] socket=" + stream::debug_form(a) +
                                      " absent_ms=12000 pending_packets=2 pending_bytes=50 dropped_bytes=0")));
    EXPECT_TRUE(h.flow(a)->owned);
    EXPECT_FALSE(h.flow(a)->absent_since);
    EXPECT_EQ(h.flow(a)->decoder->last_progress, h.clock);
    EXPECT_EQ(h.decoded, (std::vector<stream::testing::Bytes>{confirming, queued1, queued2, live}));
    // No refresh saw it missing for 4 s, so it stayed the active socket.
    EXPECT_EQ(h.table().active, a);
}

TEST(CaptureDispatcher, ActiveSocketIsGivenUpAfterFourSecondsMissing) {
    Harness h;
    const SocketKey a = socket_on(50000);
    h.rows = {a};
    h.wake(from_server(a, 100, stream::testing::bundle_frame(40)));
    ASSERT_EQ(h.table().active, a);
    ASSERT_TRUE(h.detector->confirmed_flow());

    h.rows = {};
    h.refresh();
    h.advance(3'500ms);
    h.wake();
    EXPECT_EQ(h.table().active, a);  // 3.5 s missing
    h.advance(500ms);
    h.wake();
    EXPECT_FALSE(h.table().active);
    EXPECT_FALSE(h.detector->confirmed_flow());
    EXPECT_TRUE(h.flow(a) != nullptr);  // the flow itself waits for 180 s
}

TEST(CaptureDispatcher, AbsentSocketIsRetiredAfter180Seconds) {
    struct Case {
        const char* name;
        bool scan_fails_meanwhile;
        size_t retired_lines;
    };
    for (const Case& c : {Case{"table keeps missing it", false, 1}, Case{"table read fails meanwhile", true, 0}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        LogLines log;
        const SocketKey a = socket_on(50000), b = socket_on(50001);
        h.rows = {a, b};
        h.wake();
        h.rows = {b};
        h.refresh();  // a paused
        if (c.scan_fails_meanwhile) h.scan_error = "TCP table read failed: /proc/1/net/tcp: gone";
        h.advance(179'000ms);
        h.wake();
        EXPECT_NE(h.flow(a), nullptr);
        h.advance(1'000ms);
        h.wake();
        EXPECT_EQ(h.flow(a), nullptr);
        const auto retired = log.matching("[FLOW_RETIRED]");
        ASSERT_EQ(retired.size(), c.retired_lines);
        if (c.retired_lines) {
            EXPECT_THAT(retired[0], HasSubstr("socket=" + stream::debug_form(a) +
                                              " reason=ownership-absent absent_ms=180000 pending_packets=0"));
        } else {
            EXPECT_THAT(log.matching("[FLOW_SNAPSHOT_ERROR]"),
                        Contains(HasSubstr("[FLOW_SNAPSHOT_ERROR] TCP table read failed: /proc/1/net/tcp: gone — "
                                           "keeping stream state, awaiting ownership")));
            // b was counted absent from the first failed read; it stays.
            EXPECT_NE(h.flow(b), nullptr);
            EXPECT_FALSE(h.flow(b)->owned);
        }
    }
}

TEST(CaptureDispatcher, SocketTakenByAnotherProcessIsRetiredAndReopened) {
    Harness h;
    LogLines log;
    const SocketKey old_key = socket_on(50000, 100);
    SocketKey new_key = old_key;
    new_key.pid = 200;
    h.rows = {old_key};
    h.wake();
    h.rows = {new_key};
    h.refresh();
    EXPECT_THAT(log.matching("[FLOW_RETIRED]"),
                ElementsAre(HasSubstr("socket=" + stream::debug_form(old_key) + " reason=process-replaced")));
    EXPECT_EQ(h.flow_keys(), std::vector<SocketKey>{new_key});
    EXPECT_EQ(h.flow(new_key)->epoch, 2u);
    EXPECT_TRUE(log.matching("[FLOW_OWNERSHIP_PAUSED]").empty());
}

TEST(CaptureDispatcher, AtMost32FlowsAndTheLongestAbsentMakesRoom) {
    Harness h;
    std::vector<SocketKey> keys;
    for (uint16_t i = 0; i < 34; ++i) keys.push_back(socket_on(static_cast<uint16_t>(40000 + i)));
    h.rows.assign(keys.begin(), keys.begin() + 33);
    h.wake();
    EXPECT_EQ(h.table().flows.size(), 32u);
    EXPECT_EQ(h.flow(keys[32]), nullptr);  // every flow owned: no room

    // keys[3] goes missing first, keys[7] later; the new sockets take their places.
    h.rows.erase(h.rows.begin() + 3);
    h.refresh();
    EXPECT_EQ(h.flow(keys[3]), nullptr);
    EXPECT_NE(h.flow(keys[32]), nullptr);

    h.rows.erase(std::find(h.rows.begin(), h.rows.end(), keys[7]));
    h.refresh();  // keys[7] paused, and no new socket yet
    ASSERT_NE(h.flow(keys[7]), nullptr);
    h.rows.erase(std::find(h.rows.begin(), h.rows.end(), keys[9]));
    h.rows.push_back(keys[33]);
    h.refresh();  // keys[9] paused now; keys[7] has been absent longer
    EXPECT_EQ(h.flow(keys[7]), nullptr);
    EXPECT_NE(h.flow(keys[9]), nullptr);
    EXPECT_NE(h.flow(keys[33]), nullptr);
    EXPECT_EQ(h.table().flows.size(), 32u);
    EXPECT_EQ(h.detector->owned_sockets()->size(), 31u);
}

TEST(CaptureDispatcher, SegmentsOfAnUnlistedSocketWaitUpToFourSeconds) {
    Harness h;
    const SocketKey a = socket_on(50000), b = socket_on(50001);
    h.wake();  // empty table
    const Bytes first = frame(30, 1), second = frame(20, 2);
    h.advance(100ms);
    h.wake(from_client(a, 500, stream::testing::Bytes{1, 2, 3}, kBaseMs + 1));
    h.wake(from_server(a, 100, first, kBaseMs + 2));
    h.wake(from_server(b, 100, second, kBaseMs + 3));
    EXPECT_EQ(h.table().unowned.size(), 3u);  // one buffer per wire direction

    // a is listed within 4 s: both of its buffers are replayed into the new flow.
    h.rows = {a};
    h.advance(3'000ms);
    h.wake();
    ASSERT_NE(h.flow(a), nullptr);
    ASSERT_EQ(h.flow(a)->probes.size(), 1u);
    EXPECT_EQ(h.flow(a)->probes.begin()->second.ring.size(), 1u);  // the client's bytes are not probed
    EXPECT_EQ(h.script.frames, std::vector<stream::testing::Bytes>{first});
    EXPECT_EQ(h.table().unowned.size(), 1u);

    // b's buffer is discarded 4 s after it was made, without a loss record.
    h.advance(900ms);
    h.wake();  // 3.9 s old
    EXPECT_EQ(h.table().unowned.size(), 1u);
    h.advance(500ms);
    h.wake();
    EXPECT_TRUE(h.table().unowned.empty());
    EXPECT_EQ(capture::capture_loss_log().size(), 0u);
}

TEST(CaptureDispatcher, ReplayedSegmentsOfSeveralQueuesGoInCaptureTimeOrder) {
    Harness h;
    const SocketKey a = socket_on(50000), b = socket_on(50001), c = socket_on(50002);
    h.rows = {a, b};
    h.wake();
    h.rows = {};
    h.refresh();
    // Paused flows queue; c's segment waits in an unowned buffer.
    h.advance(100ms);
    h.wake(from_server(a, 100, stream::testing::frame(20, 1), kBaseMs + 30));
    h.wake(from_server(b, 100, stream::testing::frame(20, 2), kBaseMs + 10));
    h.wake(from_server(c, 100, frame(20, 9), kBaseMs + 20));  // (fill 3 would read as TLS)
    h.wake(from_server(a, 120, frame(20, 4), kBaseMs + 40));
    h.wake(from_server(b, 120, frame(20, 5), kBaseMs + 30));
    EXPECT_TRUE(h.script.frames.empty());

    h.rows = {a, b, c};
    h.refresh(from_server(b, 140, frame(20, 6), kBaseMs + 5));
    // Sorted by capture time (a before b at the same time: table order),
    // then the segment of the wake-up itself.
    std::vector<int> fills;
    for (const Bytes& f : h.script.frames) fills.push_back(f[1]);
    EXPECT_EQ(fills, (std::vector<int>{2, 9, 1, 5, 4, 6}));
}

TEST(CaptureDispatcher, QueueOverflowIsRecordedWhenReplayed) {
    Harness h;
    const SocketKey a = socket_on(50000);
    h.rows = {a};
    h.wake();
    h.rows = {};
    h.refresh();
    h.advance(100ms);
    for (uint32_t i = 0; i < stream::kSegmentQueueMaxSegments + 3; ++i) {
        h.wake(from_server(a, 100 + i * 10, stream::testing::Bytes(10, 0x42)));
    }
    EXPECT_EQ(capture::capture_loss_log().size(), 0u);
    h.rows = {a};
    h.refresh();
    const auto verdict = capture::assess_capture_continuity(kBaseMs - 1, kBaseMs + 1);
    EXPECT_EQ(verdict.loss_count, 1u);
    EXPECT_THAT(verdict.reason, HasSubstr(capture::kLossOwnedFlowBuffer));
}

TEST(CaptureDispatcher, ResetOfAutomaticDetectionEmptiesEverythingAndRefreshesAtOnce) {
    Harness h;
    const SocketKey a = socket_on(50000), b = socket_on(50001);
    h.rows = {a};
    h.wake(from_server(a, 100, stream::testing::bundle_frame(40)));
    h.advance(100ms);
    h.wake(from_server(b, 100, stream::testing::frame(20, 1)));
    ASSERT_EQ(h.table().active, a);
    ASSERT_TRUE(h.detector->confirmed_flow());

    h.detector->bump_reset_generation();
    h.rows = {};
    h.advance(100ms);
    const int scans_before = h.scans;
    h.wake();
    EXPECT_EQ(h.scans, scans_before + 1);  // refreshed without waiting 500 ms
    EXPECT_TRUE(h.table().flows.empty());
    EXPECT_TRUE(h.table().unowned.empty());
    EXPECT_FALSE(h.table().active);
    EXPECT_FALSE(h.detector->confirmed_flow());
    EXPECT_TRUE(h.detector->owned_sockets()->empty());
    EXPECT_EQ(h.ping_resets, 2);  // the handover, then the reset
    EXPECT_EQ(h.table().epoch_counter, 1u);  // the epoch counter carries on
}

TEST(CaptureDispatcher, MerchantSessionStandsTheDispatcherAside) {
    Harness h;
    const SocketKey a = socket_on(50000);
    h.rows = {a};
    h.wake();
    h.marker = 7;
    h.merchant_generation = 1;
    h.advance(100ms);
    h.wake(from_server(a, 100, stream::testing::frame(20, 1)));
    // The revision moved: the table is emptied; the segment is discarded.
    EXPECT_TRUE(h.table().flows.empty());
    EXPECT_TRUE(h.table().unowned.empty());

    const int scans_before = h.scans;
    h.refresh(from_server(a, 120, stream::testing::frame(20, 2)));
    EXPECT_EQ(h.scans, scans_before + 1);  // ownership keeps being refreshed
    ASSERT_NE(h.flow(a), nullptr);
    EXPECT_TRUE(h.flow(a)->probes.empty());
    EXPECT_TRUE(h.script.frames.empty());

    h.marker = 0;
    h.merchant_generation = 2;
    h.refresh(from_server(a, 140, frame(20, 4)));
    EXPECT_EQ(h.script.frames, std::vector<stream::testing::Bytes>{frame(20, 4)});
}

TEST(CaptureDispatcher, TaskDrainsTheChannelAndEndsWhenItCloses) {
    Harness h;
    const SocketKey a = socket_on(50000);
    h.rows = {a};
    capture::SegmentChannel channel(16);
    const Bytes bundle = bundle_frame(40), second = frame(30, 2);
    channel.try_send(from_server(a, 100, bundle));
    channel.try_send(from_server(a, 140, second));
    channel.close();
    std::thread task([&] { run_capture_dispatcher(channel, *h.dispatcher); });
    task.join();
    EXPECT_EQ(h.decoded, (std::vector<stream::testing::Bytes>{bundle, second}));
}

}  // namespace
}  // namespace app
