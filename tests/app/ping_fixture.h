#pragma once
// A ping tracker fed one TCP round trip of the game connection.

#include <cstdint>
#include <utility>
#include <vector>

#include "capture/captured_segment.h"
#include "capture/ping_tracker.h"

namespace app::testing {

// A client segment and the server's acknowledgement `rtt_ms` later make
// `rtt_ms` the current ping and one history point.
inline void feed_round_trip(capture::PingTracker& tracker, int64_t rtt_ms) {
    constexpr int64_t kCapturedAt = 1'800'000'000'000;
    capture::CapturedSegment sent;
    sent.src_ip = capture::parse_ipv4("10.0.0.2");
    sent.dst_ip = capture::parse_ipv4("1.2.3.4");
    sent.src_port = 50000;
    sent.dst_port = 7777;
    sent.seq = 1000;
    sent.captured_at_ms = kCapturedAt;
    sent.payload = std::vector<uint8_t>(100, 0x55);
    capture::observe_ping_packet(tracker, sent, false);

    capture::CapturedSegment ack;
    ack.src_ip = capture::parse_ipv4("1.2.3.4");
    ack.dst_ip = capture::parse_ipv4("10.0.0.2");
    ack.src_port = 7777;
    ack.dst_port = 50000;
    ack.ack = 1100;
    ack.captured_at_ms = kCapturedAt + rtt_ms;
    capture::observe_ping_packet(tracker, ack, true);
}

}  // namespace app::testing
