#pragma once
// The game ping, measured from the captured traffic itself: primarily the
// game's own echoed time stamps, else the TCP round-trip time of the game
// connection. Each accepted value becomes the current ping and a history
// point.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace capture {
struct CapturedSegment;
}

namespace capture {

// One history point. `tsMs` and `pingMs` are also its JSON keys.
struct PingPoint {
    int64_t tsMs = 0;  // wall clock, ms since 1970, when recorded
    uint32_t pingMs = 0;

    bool operator==(const PingPoint&) const = default;
};

inline constexpr std::size_t kPingHistoryLimit = 10'000;

// The part of the tracker that every accepted value lands in.
struct PingHistory {
    std::deque<PingPoint> points;  // oldest first
    std::optional<uint32_t> current_ping;
    std::optional<std::chrono::steady_clock::time_point> current_ping_at;
};

class PingTracker {
public:
    using Clock = std::chrono::steady_clock;

    // The current ping while it was set less than 30 whole seconds before `now`.
    std::optional<uint32_t> current_ping(Clock::time_point now = Clock::now()) const;
    // The RTT of the last accepted echo while that echo is less than 30 whole
    // seconds older than `now`: the game's own traffic is flowing.
    std::optional<uint32_t> last_echo_rtt(Clock::time_point now = Clock::now()) const;
    std::vector<PingPoint> history() const;

private:
    struct State {
        PingHistory history;
        // (sequence end, capture time) of client segments, oldest first.
        std::deque<std::pair<uint32_t, int64_t>> sent;
        // (capture time, RTT) of the last 10 seconds, oldest first, keeping
        // only the samples that can still become the minimum (RTTs rising),
        // so the minimum is the front.
        std::deque<std::pair<int64_t, int32_t>> rtt_window;
        std::deque<uint64_t> recent_echoes;
        std::optional<uint32_t> last_echo_rtt;
        std::optional<Clock::time_point> last_echo_at;
        int64_t last_echo_capture_ms = kNoEchoYet;
        int64_t last_fallback_history_ms = 0;
        bool proxy_notice_given = false;
    };
    // So long ago that a tracker without echoes counts its last one as stale.
    static constexpr int64_t kNoEchoYet = -(int64_t{1} << 62);

    friend void observe_ping_packet(PingTracker& tracker, const capture::CapturedSegment& segment, bool inbound);
    friend void reset_ping_tracker(PingTracker& tracker);

    mutable std::mutex mutex_;
    State state_;
};

// Feeds one segment of the game connection; `inbound` is true for segments
// from the server to the client.
void observe_ping_packet(PingTracker& tracker, const capture::CapturedSegment& segment, bool inbound);

// Makes `ping_ms` the current ping and appends it to the history, dropping
// the oldest point beyond 10,000. The caller holds the tracker's lock.
void record_ping_sample(PingHistory& history, uint32_t ping_ms);

// Forgets everything: the history belongs to one game connection.
void reset_ping_tracker(PingTracker& tracker);

}  // namespace capture
