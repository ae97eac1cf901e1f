/*
 * Estimates round-trip time from captured segments in two ways that share one mutex-guarded state.
 * observe_ping_packet scans inbound payloads for echoed time stamps, then matches outbound
 * sequence ends with inbound acknowledgements; an echo outranks the TCP figure for 25 s of capture
 * time. Both feed the history through record_ping_sample, and the two ping getters answer only
 * while a reading is younger than 30 s. Segments should come in capture order, since
 * acknowledgements are matched from the oldest queued send on.
 */
#include "capture/ping_tracker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "capture/captured_segment.h"
#include "capture/flow_key.h"
#include "common/clock.h"
#include "common/saturating.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kPingTrackerLog = "capture::ping_tracker";

constexpr uint8_t kEchoMarker[4] = {0x03, 0x36, 0x00, 0x00};
constexpr std::size_t kEchoBytes = 12;  // marker + u64 time stamp
// Echoes on the performance-counter scale start at 2^24 s; echoes counted
// in milliseconds from the year 1 start at 1970.
constexpr uint64_t kCounterEchoMin = 16'777'216'000;
constexpr uint64_t kYearOneEchoMin = 62'135'596'800'000;
constexpr int64_t kEchoRttMin = 1;
constexpr int64_t kEchoRttMax = 2000;
constexpr std::size_t kEchoRingLimit = 512;

constexpr std::size_t kSentRingLimit = 256;
constexpr int64_t kSentMaxAgeMs = 5000;
constexpr uint32_t kTcpRttMax = 9999;
constexpr int64_t kRttWindowMs = 10'000;
constexpr int64_t kEchoPrecedenceMs = 25'000;
constexpr int64_t kFallbackHistorySpacingMs = 999;
constexpr auto kReadingValidFor = std::chrono::seconds(30);

uint64_t read_u64_le(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::string optional_text(const std::optional<int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

struct EchoCandidate {
    uint64_t echoed = 0;
    int64_t rtt = 0;
    bool counter_scale = false;
};

// The RTT an echoed value stands for, when it is one and plausible.
std::optional<EchoCandidate> classify_echo(uint64_t v, const capture::CapturedSegment& segment) {
    int64_t rtt = 0;
    bool counter_scale = false;
    // The higher threshold is tested first because such values pass the lower one too. Counted
    // from year one, 63'835'596'800'000 less 62'135'596'800'000 is 1'700'000'000'000 ms since
    // 1970; captured at 1'700'000'000'045, it gives an RTT of 45.
    if (v >= kYearOneEchoMin) {
        uint64_t since_1970 = v - kYearOneEchoMin;
        if (since_1970 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        if (__builtin_sub_overflow(segment.captured_at_ms, static_cast<int64_t>(since_1970), &rtt)) return std::nullopt;
    } else if (v >= kCounterEchoMin) {
        // This scale compares only with the segment's own counter reading, so without one the
        // value is dropped rather than set against wall time.
        if (!segment.capture_clock_ms) {
            LOG_DEBUG(kPingTrackerLog, "[PING_ECHO_REJECTED] reason=arrival-clock-unavailable echoed={}", v);
            return std::nullopt;
        }
        if (__builtin_sub_overflow(*segment.capture_clock_ms, static_cast<int64_t>(v), &rtt)) return std::nullopt;
        counter_scale = true;
    } else {
        return std::nullopt;
    }
    // The range also weeds out payload bytes that match the marker by chance. A zero difference is
    // refused here, whereas the TCP path raises it to 1.
    if (rtt < kEchoRttMin || rtt > kEchoRttMax) return std::nullopt;
    return EchoCandidate{v, rtt, counter_scale};
}

bool is_loopback(std::optional<uint32_t> address) { return address && (*address >> 24) == 127; }

// False when nothing was recorded. An age of 29.9 s counts as 29 and is fresh; 30.0 s is not.
bool fresh(const std::optional<PingTracker::Clock::time_point>& at, PingTracker::Clock::time_point now) {
    if (!at) return false;
    // Whole seconds, and a clock read before the instant counts as no time.
    auto since = std::max(now - *at, PingTracker::Clock::duration::zero());
    return std::chrono::duration_cast<std::chrono::seconds>(since) < kReadingValidFor;
}

}  // namespace

std::optional<uint32_t> PingTracker::current_ping(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // The proxy branch clears the value but leaves its time, so a fresh time can still yield an
    // empty result.
    if (!fresh(state_.history.current_ping_at, now)) return std::nullopt;
    return state_.history.current_ping;
}

std::optional<uint32_t> PingTracker::last_echo_rtt(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!fresh(state_.last_echo_at, now)) return std::nullopt;
    return state_.last_echo_rtt;
}

std::vector<PingPoint> PingTracker::history() const {
    std::lock_guard lock(mutex_);
    return {state_.history.points.begin(), state_.history.points.end()};
}

// Takes no lock: a caller passing the tracker's history must hold its mutex. The reading's age is
// kept on the steady clock, so wall-clock changes cannot age it, while the stored point carries
// Unix time.
void record_ping_sample(PingHistory& history, uint32_t ping_ms) {
    history.current_ping = ping_ms;
    history.current_ping_at = std::chrono::steady_clock::now();
    history.points.push_back(PingPoint{common::unix_time_ms(), ping_ms});
    if (history.points.size() > kPingHistoryLimit) history.points.pop_front();
}

void reset_ping_tracker(PingTracker& tracker) {
    std::lock_guard lock(tracker.mutex_);
    tracker.state_ = PingTracker::State{};
}

void observe_ping_packet(PingTracker& tracker, const capture::CapturedSegment& segment, bool inbound) {
    const capture::SegmentPayload& payload = segment.payload;
    const int64_t captured = segment.captured_at_ms;

    if (inbound && payload.size() >= kEchoBytes) {
        const uint8_t* data = payload.data();
        const std::size_t size = payload.size();
        std::size_t i = 0;
        // The bound leaves room for a whole echo from i, so the memchr count below is at least 1
        // and cannot wrap: with 20 bytes and i = 0 it searches 9 starts, 0 to 8.
        while (i + kEchoBytes <= size) {
            // Jump to the next possible marker start.
            const void* found = std::memchr(data + i, kEchoMarker[0], size - kEchoBytes + 1 - i);
            if (found == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const uint8_t*>(found) - data);
            if (std::memcmp(data + i, kEchoMarker, sizeof kEchoMarker) != 0) {
                ++i;
                continue;
            }
            uint64_t v = read_u64_le(data + i + sizeof kEchoMarker);
            i += kEchoBytes;
            auto echo = classify_echo(v, segment);
            if (!echo) continue;
            {
                std::lock_guard lock(tracker.mutex_);
                auto& state = tracker.state_;
                // A retransmission carries the same echo again.
                if (std::find(state.recent_echoes.begin(), state.recent_echoes.end(), v) != state.recent_echoes.end()) {
                    continue;
                }
                state.recent_echoes.push_back(v);
                if (state.recent_echoes.size() > kEchoRingLimit) state.recent_echoes.pop_front();
                LOG_INFO(kPingTrackerLog,
                         "[PING_ECHO] source={} rtt_ms={} echoed={} arrival_counter={} capture_age_ms={}",
                         echo->counter_scale ? "qpc" : "dotnet", echo->rtt, v, optional_text(segment.capture_clock_ms),
                         common::saturating_sub<int64_t>(common::unix_time_ms(), captured));
                state.last_echo_capture_ms = captured;
                state.last_echo_at = PingTracker::Clock::now();
                state.last_echo_rtt = static_cast<uint32_t>(echo->rtt);
                record_ping_sample(state.history, static_cast<uint32_t>(echo->rtt));
            }
        }
    }

    std::lock_guard lock(tracker.mutex_);
    auto& state = tracker.state_;

    // Through a local proxy the TCP RTT measures the proxy, not the game server.
    if (is_loopback(segment.src_ip) || is_loopback(segment.dst_ip)) {
        if (!state.proxy_notice_given) {
            LOG_INFO(kPingTrackerLog,
                     "[PING_TCP_SKIPPED] local proxy connection {}:{} -> {}:{}; TCP RTT is not game-server ping",
                     capture::address_text(segment.src_ip).value_or(""), segment.src_port,
                     capture::address_text(segment.dst_ip).value_or(""), segment.dst_port);
            state.proxy_notice_given = true;
        }
        state.sent.clear();
        state.rtt_window.clear();
        // A current ping backed by an echo from the last 25 s stays; an older one may be a TCP
        // figure and is cleared.
        if (common::saturating_sub<int64_t>(captured, state.last_echo_capture_ms) >= kEchoPrecedenceMs) {
            state.history.current_ping.reset();
        }
        return;
    }
    state.proxy_notice_given = false;

    if (!inbound) {
        // Unsigned addition wraps as TCP sequence numbers do: 4'294'967'000 + 500 gives 204.
        uint32_t sequence_end = segment.seq + static_cast<uint32_t>(payload.size());
        for (const auto& entry : state.sent) {
            // Keeps the first send time for a repeated end, so a retransmission is measured from
            // the original send.
            if (entry.first == sequence_end) return;
        }
        state.sent.emplace_back(sequence_end, captured);
        if (state.sent.size() > kSentRingLimit) state.sent.pop_front();
        return;
    }

    while (!state.sent.empty() && common::saturating_sub<int64_t>(captured, state.sent.front().second) > kSentMaxAgeMs) {
        state.sent.pop_front();
    }
    std::size_t acknowledged = 0;
    // The signed difference orders numbers across the wrap: ack 16 against end 4'294'967'280 gives
    // 32, so that send is acknowledged. The count stops at the first end not yet covered.
    while (acknowledged < state.sent.size() &&
           static_cast<int32_t>(segment.ack - state.sent[acknowledged].first) >= 0) {
        ++acknowledged;
    }
    if (acknowledged == 0) return;
    // A cumulative acknowledgement is timed from the newest send it covers: sends at 0 and 30 ms,
    // both acknowledged at 70, give 40.
    int64_t sent_at = state.sent[acknowledged - 1].second;
    state.sent.erase(state.sent.begin(), state.sent.begin() + static_cast<std::ptrdiff_t>(acknowledged));
    uint32_t rtt = static_cast<uint32_t>(static_cast<uint64_t>(captured) - static_cast<uint64_t>(sent_at));
    // A send stamped after its acknowledgement wraps to a huge value, such as -5 to 4'294'967'291,
    // and is dropped by the same test.
    if (rtt > kTcpRttMax) return;
    if (rtt == 0) rtt = 1;

    // A sample no lower than this one can no longer be the window's minimum.
    auto& window = state.rtt_window;
    while (!window.empty() && window.back().second >= static_cast<int32_t>(rtt)) window.pop_back();
    // RTTs rise from front to back, so the front is the minimum: 40, 55 and a new 50 become 40,
    // 50. The new entry has age zero, so the trimming below never empties the window.
    window.emplace_back(captured, static_cast<int32_t>(rtt));
    while (!window.empty() && common::saturating_sub<int64_t>(captured, window.front().first) > kRttWindowMs) window.pop_front();
    // While the game's echo is arriving it alone is the ping.
    if (common::saturating_sub<int64_t>(captured, state.last_echo_capture_ms) < kEchoPrecedenceMs) return;

    int32_t fallback = window.front().second;
    // Within a second of the last fallback point only the current reading is refreshed, so
    // frequent acknowledgements do not flood the history.
    if (common::saturating_sub<int64_t>(captured, state.last_fallback_history_ms) <= kFallbackHistorySpacingMs) {
        state.history.current_ping = static_cast<uint32_t>(fallback);
        state.history.current_ping_at = PingTracker::Clock::now();
        return;
    }
    state.last_fallback_history_ms = captured;
    record_ping_sample(state.history, static_cast<uint32_t>(fallback));
}

}  // namespace capture
