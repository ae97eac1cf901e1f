#include "capture/ping_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/captured_segment.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kYearOne = 62'135'596'800'000;  // 1970 in ms since the year 1
// Lowest echoed value read as a counter. The counter scale runs from here to kYearOne - 1; values
// from kYearOne upwards are read as year-one times, and values below this are rejected.
constexpr uint64_t kCounterMin = 16'777'216'000;
constexpr int64_t kT = 1'793'358'572'000;  // a capture time, ms since 1970

// Builds the 12-byte echo the scan looks for: four marker bytes, then `v` with its least
// significant byte first. For example, v = 0x0102 gives 03 36 00 00 02 01 followed by six zero
// bytes.
std::vector<uint8_t> echo_bytes(uint64_t v) {
    std::vector<uint8_t> out = {0x03, 0x36, 0x00, 0x00};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// The year-one echo that gives `rtt` for a segment captured at `captured`.
uint64_t dotnet_echo(int64_t captured, int64_t rtt) { return kYearOne + static_cast<uint64_t>(captured - rtt); }

// `count` must not exceed the size: the subtraction is unsigned and would wrap to a huge length.
std::vector<uint8_t> without_last(std::vector<uint8_t> bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A segment from the server to the client. Without `clock` there is no arrival counter, so a
// counter-scale echo in it cannot be timed; a year-one echo needs only `captured`.
capture::CapturedSegment segment(int64_t captured, std::vector<uint8_t> payload = {},
                                 std::optional<int64_t> clock = std::nullopt) {
    capture::CapturedSegment s;
    s.src_ip = capture::parse_ipv4("1.2.3.4");
    s.dst_ip = capture::parse_ipv4("10.0.0.2");
    s.src_port = 7777;
    s.dst_port = 50000;
    s.captured_at_ms = captured;
    s.capture_clock_ms = clock;
    s.payload = std::move(payload);
    return s;
}

// The same connection in the other direction. The filler byte 0x55 never forms a marker, and the
// segment ends at seq + length, the number the server's ack has to reach before a round trip is
// measured.
capture::CapturedSegment client(int64_t captured, uint32_t seq, std::size_t length) {
    capture::CapturedSegment s = segment(captured, std::vector<uint8_t>(length, 0x55));
    std::swap(s.src_ip, s.dst_ip);
    std::swap(s.src_port, s.dst_port);
    s.seq = seq;
    return s;
}

// Leaves the payload empty, so the echo scan has nothing to find and just the acknowledgement can
// produce a ping.
capture::CapturedSegment server_ack(int64_t captured, uint32_t ack) {
    capture::CapturedSegment s = segment(captured);
    s.ack = ack;
    return s;
}

// Keeps the order of the history, so the expected lists below run from oldest to newest point.
std::vector<uint32_t> pings(const PingTracker& tracker) {
    std::vector<uint32_t> out;
    for (const PingPoint& p : tracker.history()) out.push_back(p.pingMs);
    return out;
}

// --- The game's echo ---

struct EchoCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<int64_t> clock;
    std::vector<uint32_t> expected;
};

TEST(PingEcho, AcceptsOnlyCompleteEchoesInRangeWithPlausibleRtt) {
    // Filler that moves an echo away from byte 0. In a 16-byte payload, byte 4 is the last place
    // where a whole echo fits, as 4 + 12 = 16.
    const std::vector<uint8_t> pad4(4, 0xAA);
    // Year-one echoes are timed against the capture time and counter echoes against the capture
    // clock: clock kCounterMin + 7 minus echo kCounterMin gives 7. An RTT counts from 1 to 2000
    // ms. The UINT64_MAX and INT64_MIN rows check that extreme values are dropped and do not wrap
    // round into a small, plausible RTT.
    const std::vector<EchoCase> cases = {
        {"11 bytes are never scanned", {0x03, 0x36, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, {}},
        {"marker at byte 4 of 16", concat({pad4, echo_bytes(dotnet_echo(kT, 40))}), std::nullopt, {40}},
        // A marker at byte 5 of 16 bytes: its time stamp would end at byte 17.
        {"time stamp past the end", without_last(concat({pad4, {0xAA}, echo_bytes(dotnet_echo(kT, 40))}), 1),
         std::nullopt, {}},
        {"rtt 0", echo_bytes(dotnet_echo(kT, 0)), std::nullopt, {}},
        {"rtt 1", echo_bytes(dotnet_echo(kT, 1)), std::nullopt, {1}},
        {"rtt 2000", echo_bytes(dotnet_echo(kT, 2000)), std::nullopt, {2000}},
        {"rtt 2001", echo_bytes(dotnet_echo(kT, 2001)), std::nullopt, {}},
        {"echo from the future", echo_bytes(dotnet_echo(kT, -5)), std::nullopt, {}},
        {"below the counter scale", echo_bytes(kCounterMin - 1), std::nullopt, {}},
        {"counter scale, lowest", echo_bytes(kCounterMin), int64_t(kCounterMin + 7), {7}},
        {"counter scale, highest", echo_bytes(kYearOne - 1), int64_t(kYearOne - 1 + 9), {9}},
        {"counter rtt 2001", echo_bytes(kCounterMin + 100), int64_t(kCounterMin + 2101), {}},
        {"year-one scale overflows", echo_bytes(UINT64_MAX), std::nullopt, {}},
        {"counter clock far below", echo_bytes(kCounterMin), INT64_MIN, {}},
        {"two echoes, each counted", concat({echo_bytes(dotnet_echo(kT, 30)), pad4, echo_bytes(dotnet_echo(kT, 31))}),
         std::nullopt, {30, 31}},
        // The scan resumes after a whole candidate: the echo at byte 8 lies inside
        // the first candidate's time stamp (which is dropped) and is never read.
        {"echo inside a candidate's time stamp",
         concat({{0x03, 0x36, 0x00, 0x00, 0x03, 0x36, 0x00, 0x00}, echo_bytes(dotnet_echo(kT, 50))}), std::nullopt, {}},
        {"that echo alone", concat({pad4, pad4, echo_bytes(dotnet_echo(kT, 50))}), std::nullopt, {50}},
        {"same echo twice in one payload", concat({echo_bytes(dotnet_echo(kT, 30)), echo_bytes(dotnet_echo(kT, 30))}),
         std::nullopt, {30}},
    };
    for (const auto& c : cases) {
        // A fresh tracker for each case, because several rows repeat the same echo and a shared
        // tracker would drop the later ones as already counted.
        PingTracker tracker;
        observe_ping_packet(tracker, segment(kT, c.payload, c.clock), true);
        EXPECT_EQ(pings(tracker), c.expected) << c.name;
    }
}

// The addresses still run from server to client; just the last argument says outbound. So the flag
// decides whether the payload is scanned, and the same bytes passed as inbound would give 40.
TEST(PingEcho, OutboundSegmentsAreNotScanned) {
    PingTracker tracker;
    observe_ping_packet(tracker, segment(kT, echo_bytes(dotnet_echo(kT, 40))), false);
    EXPECT_TRUE(tracker.history().empty());
    EXPECT_FALSE(tracker.last_echo_rtt());
}

// TCP may deliver the same bytes again. Without the memory of echoes already counted, the history
// would read {40, 40}.
TEST(PingEcho, RetransmittedEchoIsCountedOnce) {
    PingTracker tracker;
    auto payload = echo_bytes(dotnet_echo(kT, 40));
    observe_ping_packet(tracker, segment(kT, payload), true);
    observe_ping_packet(tracker, segment(kT, payload), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{40});
}

// The echoed value, 16777216005, lies on the counter scale, and the segment carries no clock. It
// must be rejected with a reason instead of being tried against the capture time.
TEST(PingEcho, CounterEchoWithoutArrivalClockIsRejectedNotReinterpreted) {
    // The rejection is logged at debug level, so a capture at Info would miss it.
    logging::LogCapture log{logging::Level::Debug};
    PingTracker tracker;
    observe_ping_packet(tracker, segment(kT, echo_bytes(kCounterMin + 5)), true);
    EXPECT_TRUE(tracker.history().empty());
    EXPECT_EQ(log.matching("[PING_ECHO_REJECTED]"),
              std::vector<std::string>{"DEBUG capture::ping_tracker - [PING_ECHO_REJECTED] "
                                       "reason=arrival-clock-unavailable echoed=16777216005"});
}

TEST(PingEcho, AcceptedEchoSetsPingHeartbeatAndLogs) {
    logging::LogCapture log{logging::Level::Info};
    PingTracker tracker;
    // The moment the tracker accepts the echo isn't known exactly, but it lies between `before`
    // and `after`. Hence before + 29,999 ms is surely less than 30 s later and the echo still
    // holds, while after + 30 s is surely late enough for it to have expired.
    auto before = Clock::now();
    int64_t captured = common::unix_time_ms();
    // Clock 1064 minus echo 1000, both above kCounterMin, gives the 64 ms expected below. The
    // capture time plays no part in that difference.
    observe_ping_packet(tracker, segment(captured, echo_bytes(kCounterMin + 1000), int64_t(kCounterMin + 1064)), true);
    auto after = Clock::now();

    EXPECT_EQ(tracker.current_ping(before), 64u);
    EXPECT_EQ(tracker.last_echo_rtt(before + std::chrono::milliseconds(29'999)), 64u);
    EXPECT_FALSE(tracker.last_echo_rtt(after + std::chrono::seconds(30)));
    EXPECT_FALSE(tracker.current_ping(after + std::chrono::seconds(30)));

    auto history = tracker.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_GE(history[0].tsMs, captured);
    auto lines = log.matching("[PING_ECHO]");
    ASSERT_EQ(lines.size(), 1u);
    // Compares just the start of the line, since the capture age at its end varies from run to
    // run.
    EXPECT_TRUE(lines[0].starts_with("INFO capture::ping_tracker - [PING_ECHO] source=qpc rtt_ms=64 "
                                     "echoed=16777217000 arrival_counter=Some(16777217064) capture_age_ms="))
        << lines[0];

    // A year-one echo is logged under another source name, and its arrival counter reads None
    // because this segment has no clock. Matching on the source leaves out the line of the first
    // echo.
    observe_ping_packet(tracker, segment(kT, echo_bytes(dotnet_echo(kT, 12))), true);
    lines = log.matching("source=dotnet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rtt_ms=12 "), std::string::npos);
    EXPECT_NE(lines[0].find("arrival_counter=None "), std::string::npos);
}

// --- TCP round trips ---

TEST(PingTcp, RoundTripBounds) {
    // Each case sends bytes 1000 to 1099 at kT and acknowledges 1100, the lowest number that
    // covers them all, `ack_after_ms` later. A negative value puts the acknowledgement before the
    // sending.
    struct Case {
        const char* name;
        int64_t ack_after_ms;
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"0 ms counts as 1", 0, {1}},
        {"1 ms", 1, {1}},
        {"5000 ms, the oldest entry still matched", 5000, {5000}},
        {"5001 ms, entry too old to match", 5001, {}},
        {"acknowledged before it was sent", -1, {}},
    };
    for (const auto& c : cases) {
        PingTracker tracker;
        observe_ping_packet(tracker, client(kT, 1000, 100), false);
        observe_ping_packet(tracker, server_ack(kT + c.ack_after_ms, 1100), true);
        EXPECT_EQ(pings(tracker), c.expected) << c.name;
    }
}

TEST(PingTcp, TooOldEntryIsDroppedForGood) {
    PingTracker tracker;
    observe_ping_packet(tracker, client(kT, 1000, 100), false);
    observe_ping_packet(tracker, server_ack(kT + 5001, 900), true);  // acknowledges nothing, drops the entry
    observe_ping_packet(tracker, server_ack(kT + 5001, 1100), true);
    EXPECT_TRUE(tracker.history().empty());
}

// One acknowledgement can cover several sent segments. Only the last one covered is timed, as the
// earlier ones may have waited for a shared acknowledgement: ack 1150 at t+180 gives 180 - 100 =
// 80, not 180. Every covered entry is then removed.
TEST(PingTcp, AcknowledgedPrefixTimesItsLastEntry) {
    PingTracker tracker;
    observe_ping_packet(tracker, client(kT, 1000, 100), false);        // end 1100
    observe_ping_packet(tracker, client(kT + 100, 1100, 50), false);   // end 1150
    observe_ping_packet(tracker, client(kT + 200, 1150, 50), false);   // end 1200
    observe_ping_packet(tracker, server_ack(kT + 150, 1099), true);    // nothing acknowledged yet
    EXPECT_TRUE(tracker.history().empty());
    observe_ping_packet(tracker, server_ack(kT + 180, 1150), true);    // first two: RTT from t+100
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{80});
    observe_ping_packet(tracker, server_ack(kT + 1500, 1150), true);   // already removed
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{80});
    // The new point is due, since 1320 ms have passed since the last one. Its value is the minimum
    // of the window, min(80, 1300), and not the fresh sample.
    observe_ping_packet(tracker, server_ack(kT + 1500, 1200), true);   // third: 1300 ms, window minimum is 80
    EXPECT_EQ(pings(tracker), (std::vector<uint32_t>{80, 80}));
}

// Sequence numbers are 32 bits wide and start again at 0: 0xFFFFFFF0 + 0x20 ends at 0x10. Ack
// 0xFFFFFFF8 is the larger number but lies 0x18 before that end, so a plain comparison would take
// the segment as acknowledged too early.
TEST(PingTcp, SequenceEndsWrapAround) {
    PingTracker tracker;
    observe_ping_packet(tracker, client(kT, 0xFFFFFFF0u, 0x20), false);  // end 0x10
    observe_ping_packet(tracker, server_ack(kT + 30, 0xFFFFFFF8u), true);  // before the end
    EXPECT_TRUE(tracker.history().empty());
    observe_ping_packet(tracker, server_ack(kT + 40, 0x10), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{40});
}

// Timing from the retransmission would give 10 ms. The first send time stays with the end 1100,
// which gives 70.
TEST(PingTcp, DuplicateSentEndKeepsTheFirstSendTime) {
    PingTracker tracker;
    observe_ping_packet(tracker, client(kT, 1000, 100), false);
    observe_ping_packet(tracker, client(kT + 60, 1000, 100), false);  // retransmission
    observe_ping_packet(tracker, server_ack(kT + 70, 1100), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{70});
}

TEST(PingTcp, SentRingKeepsTheLast256) {
    PingTracker tracker;
    // Entry i ends at 1010 + 10 * i and is sent at kT + i, so the RTT tells which entry was
    // matched. Ack 1020 belongs to i = 1, hence 20 - 1 = 19; had that entry been pushed out too,
    // the history would be empty.
    for (uint32_t i = 0; i < 257; ++i) observe_ping_packet(tracker, client(kT + i, 1000 + 10 * i, 10), false);
    // The first entry (end 1010, sent at kT) was pushed out; the next one is at kT + 1.
    observe_ping_packet(tracker, server_ack(kT + 20, 1020), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{19});
}

TEST(PingTcp, FallbackWritesAtMostOneHistoryPointPerSecond) {
    PingTracker tracker;
    // Produces one TCP sample of exactly `rtt` ms that completes at `at`. Callers pass a new `seq`
    // each time, since a repeated end would keep its first send time.
    auto sample = [&](int64_t at, uint32_t seq, int64_t rtt) {
        observe_ping_packet(tracker, client(at - rtt, seq, 10), false);
        observe_ping_packet(tracker, server_ack(at, seq + 10), true);
    };
    sample(kT, 1000, 80);
    // The current ping follows the window minimum, min(80, 60) = 60, at once; the history has to
    // wait for its one-second spacing.
    sample(kT + 500, 2000, 60);  // 500 ms later: current ping only
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{80});
    EXPECT_EQ(tracker.current_ping(), 60u);
    sample(kT + 999, 3000, 70);  // still within 999 ms of the last point
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{80});
    // The window now holds 80, 60, 70 and 90, so the point written is 60 although the sample
    // itself is 90.
    sample(kT + 1000, 4000, 90);  // 1000 ms: a new point, the window minimum
    EXPECT_EQ(pings(tracker), (std::vector<uint32_t>{80, 60}));
    // At kT + 11 s the samples older than 10 s have left the window; the one
    // exactly 10 s old (90) stays and is the minimum.
    sample(kT + 11'000, 5000, 95);
    EXPECT_EQ(pings(tracker), (std::vector<uint32_t>{80, 60, 90}));
}

// While an echo is less than 25 s old, TCP samples change neither the history nor the current
// ping, but they still enter the window. That is why the sample of 85 at 25 s reports 70, which
// was measured one millisecond before the limit.
TEST(PingTcp, EchoTakesPrecedenceFor25Seconds) {
    PingTracker tracker;
    observe_ping_packet(tracker, segment(kT, echo_bytes(dotnet_echo(kT, 40))), true);
    auto sample = [&](int64_t at, uint32_t seq, int64_t rtt) {
        observe_ping_packet(tracker, client(at - rtt, seq, 10), false);
        observe_ping_packet(tracker, server_ack(at, seq + 10), true);
    };
    sample(kT + 20'000, 1000, 90);
    sample(kT + 24'999, 2000, 70);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{40});
    EXPECT_EQ(tracker.current_ping(), 40u);
    // The first sample 25 s after the echo reports the minimum of the last 10 s.
    sample(kT + 25'000, 3000, 85);
    EXPECT_EQ(pings(tracker), (std::vector<uint32_t>{40, 70}));
    EXPECT_EQ(tracker.current_ping(), 70u);
    // A heartbeat is only ever an echo.
    EXPECT_EQ(tracker.last_echo_rtt(), 40u);
}

TEST(PingTcp, LocalProxyGivesNoTcpPingAndNoticeOncePerStretch) {
    logging::LogCapture log{logging::Level::Info};
    PingTracker tracker;
    // Replaces just the destination, which is the server's side of a client() segment and the
    // client's side of a server_ack(). One loopback end is enough to make the connection a local
    // proxy.
    auto proxied = [](capture::CapturedSegment s, const char* address) {
        s.dst_ip = capture::parse_ipv4(address);
        return s;
    };
    observe_ping_packet(tracker, proxied(client(kT, 1000, 100), "127.0.0.1"), false);
    observe_ping_packet(tracker, proxied(server_ack(kT + 50, 1100), "127.0.0.1"), true);
    EXPECT_TRUE(tracker.history().empty());
    EXPECT_EQ(log.matching("[PING_TCP_SKIPPED]"),
              std::vector<std::string>{"INFO capture::ping_tracker - [PING_TCP_SKIPPED] local proxy connection "
                                       "10.0.0.2:50000 -> 127.0.0.1:7777; TCP RTT is not game-server ping"});

    // A game-server segment in between, then the proxy again: a second notice.
    observe_ping_packet(tracker, server_ack(kT + 60, 1), true);
    observe_ping_packet(tracker, proxied(server_ack(kT + 70, 1), "127.0.0.2"), true);
    observe_ping_packet(tracker, proxied(server_ack(kT + 80, 1), "127.255.0.9"), true);
    EXPECT_EQ(log.matching("[PING_TCP_SKIPPED]").size(), 2u);
    // Neither an address merely starting with 127 nor another private one is loopback.
    observe_ping_packet(tracker, proxied(server_ack(kT + 90, 1), "10.127.0.1"), true);
    observe_ping_packet(tracker, proxied(server_ack(kT + 95, 1), "128.0.0.1"), true);
    // The two segments before this one ended the proxy stretch, so a third notice is due. Had the
    // stretch gone on, the count would have stayed at 2.
    observe_ping_packet(tracker, proxied(server_ack(kT + 99, 1), "127.0.0.1"), true);
    EXPECT_EQ(log.matching("[PING_TCP_SKIPPED]").size(), 3u);
}

TEST(PingTcp, LocalProxyClearsStaleFallbackPingButKeepsRecentEcho) {
    // Here the source is the loopback end, which must count just as a loopback destination does.
    // The payload is empty, so these segments can only affect ping state as proxy traffic.
    auto loopback = [](int64_t at) {
        capture::CapturedSegment s = segment(at);
        s.src_ip = capture::parse_ipv4("127.0.0.1");
        return s;
    };
    {
        PingTracker tracker;  // a TCP ping from before the proxy
        observe_ping_packet(tracker, client(kT, 1000, 100), false);
        observe_ping_packet(tracker, server_ack(kT + 30, 1100), true);
        ASSERT_EQ(tracker.current_ping(), 30u);
        // The proxy segment clears the current ping, because a TCP time from before it no longer
        // describes the connection in use. The recorded point stays in the history.
        observe_ping_packet(tracker, loopback(kT + 40), true);
        EXPECT_FALSE(tracker.current_ping());
        EXPECT_EQ(pings(tracker), std::vector<uint32_t>{30});
    }
    {
        PingTracker tracker;
        observe_ping_packet(tracker, loopback(kT), true);
        observe_ping_packet(tracker, segment(kT, echo_bytes(dotnet_echo(kT, 40))), true);  // echo via the proxy
        // An echo measures the game server even through a proxy, so it survives proxy segments for
        // the same 25 s as its precedence: 24,999 ms keeps it, 25,000 ms clears it.
        observe_ping_packet(tracker, loopback(kT + 24'999), true);
        EXPECT_EQ(tracker.current_ping(), 40u);
        observe_ping_packet(tracker, loopback(kT + 25'000), true);
        EXPECT_FALSE(tracker.current_ping());
    }
}

// Ack 1 covers nothing by itself; it is the loopback address that empties the sent ring. Otherwise
// the last acknowledgement would match the first segment and record 20 ms.
TEST(PingTcp, ProxyForgetsSentSegments) {
    PingTracker tracker;
    observe_ping_packet(tracker, client(kT, 1000, 100), false);
    capture::CapturedSegment via_proxy = server_ack(kT + 10, 1);
    via_proxy.dst_ip = capture::parse_ipv4("127.0.0.1");
    observe_ping_packet(tracker, via_proxy, true);
    observe_ping_packet(tracker, server_ack(kT + 20, 1100), true);
    EXPECT_TRUE(tracker.history().empty());
}

TEST(PingRandomInput, AcceptsOnlyPlausibleValuesFromAnyBytes) {
    // Payloads dense with marker bytes and clocks anywhere in their range.
    std::mt19937_64 random(11);
    const uint8_t alphabet[] = {0x03, 0x36, 0x00, 0x00, 0xFF, 0x7F, 0x80, 0x01};
    PingTracker tracker;
    for (int round = 0; round < 20'000; ++round) {
        std::vector<uint8_t> payload(random() % 48);
        for (auto& b : payload) b = (random() % 4 == 0) ? static_cast<uint8_t>(random()) : alphabet[random() % 8];
        // The length check keeps payload.end() - 12 inside the buffer. The planted RTTs run from 0
        // to 2099, so they fall on both sides of the accepted range.
        if (payload.size() >= 12 && random() % 3 == 0) {
            auto echo = echo_bytes(random() % 2 ? dotnet_echo(kT, int64_t(random() % 2100))
                                                : kCounterMin + random() % 1'000'000);
            std::copy(echo.begin(), echo.end(), payload.end() - 12);
        }
        capture::CapturedSegment s = segment(random() % 2 ? kT + int64_t(random() % 100'000) : int64_t(random()),
                                             payload);
        if (random() % 2) s.capture_clock_ms = random() % 2 ? int64_t(kCounterMin + random() % 1'001'000)
                                                              : int64_t(random());
        s.seq = static_cast<uint32_t>(random());
        s.ack = static_cast<uint32_t>(random());
        observe_ping_packet(tracker, s, random() % 2 == 0);
    }
    auto history = tracker.history();
    // Without this check the loop below would pass on an empty history and prove nothing.
    EXPECT_FALSE(history.empty());
    for (const PingPoint& p : history) {
        EXPECT_GE(p.pingMs, 1u);
        EXPECT_LE(p.pingMs, 9999u);
    }
}

// --- History and reset ---

TEST(PingHistoryCap, TheNextPointPastTenThousandRemovesTheOldest) {
    PingHistory history;
    // Each ping equals its index, so the front and back values show which points remain: one more
    // sample pushes out 0 and leaves 1 in front. record_ping_sample stores what it is given, even
    // 0 or 77,777, without the range checks made on packets.
    for (uint32_t i = 0; i < kPingHistoryLimit; ++i) record_ping_sample(history, i);
    ASSERT_EQ(history.points.size(), kPingHistoryLimit);
    EXPECT_EQ(history.points.front().pingMs, 0u);
    record_ping_sample(history, 77'777);
    EXPECT_EQ(history.points.size(), kPingHistoryLimit);
    EXPECT_EQ(history.points.front().pingMs, 1u);
    EXPECT_EQ(history.points.back().pingMs, 77'777u);
    EXPECT_EQ(history.current_ping, 77'777u);
}

TEST(PingReset, ForgetsHistoryEchoesAndFallbackSpacing) {
    PingTracker tracker;
    auto echo = echo_bytes(dotnet_echo(kT, 40));
    observe_ping_packet(tracker, segment(kT, echo), true);
    // Leaves a sent segment waiting for its acknowledgement. If the reset kept it, the ack at kT +
    // 30 would record a ping of 30.
    observe_ping_packet(tracker, client(kT, 1000, 100), false);
    reset_ping_tracker(tracker);
    EXPECT_TRUE(tracker.history().empty());
    EXPECT_FALSE(tracker.current_ping());
    EXPECT_FALSE(tracker.last_echo_rtt());
    // The sent ring is empty, so this acknowledges nothing.
    observe_ping_packet(tracker, server_ack(kT + 30, 1100), true);
    EXPECT_TRUE(tracker.history().empty());
    // The echo ring is empty, so the same echo counts again.
    observe_ping_packet(tracker, segment(kT, echo), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{40});
    // Without echoes the fallback takes over at once after a reset.
    reset_ping_tracker(tracker);
    observe_ping_packet(tracker, client(kT + 1, 2000, 10), false);
    // 21 - 1 = 20 ms is recorded straight away. Had the echo from kT survived the reset, it would
    // have held back TCP samples for 25 s.
    observe_ping_packet(tracker, server_ack(kT + 21, 2010), true);
    EXPECT_EQ(pings(tracker), std::vector<uint32_t>{20});
}

}  // namespace
}  // namespace capture
