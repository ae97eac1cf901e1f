#pragma once
// How far the local wall clock is from the web service's clock, estimated
// from the Date headers of its replies: server time = current_time_ms() +
// clock_offset_ms(). The offset is the median of the last few accepted
// samples, so one slow or odd reply does no harm.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common {
class Runtime;
}

namespace services {

class HttpClient;

struct ClockSample {
    int64_t offset_ms = 0;    // server time minus local time
    int64_t taken_at_ms = 0;  // current_time_ms() when added
};

inline constexpr uint64_t kClockMaxRttMs = 3'000;
inline constexpr int64_t kClockFixedCorrectionMs = 500;
inline constexpr int64_t kClockMaxOffsetMs = 300'000;
inline constexpr std::size_t kClockSamplesKept = 5;
inline constexpr int64_t kClockMaxSampleAgeMs = 21'600'000;
inline constexpr auto kClockSyncFirstDelay = std::chrono::seconds(8);
inline constexpr auto kClockSyncPause = std::chrono::seconds(900);
inline constexpr auto kClockSyncRequestLimit = std::chrono::seconds(5);
inline constexpr std::string_view kClockSyncPath = "/api/dps/version.json";

class ServerClock {
public:
    // Offers one sample: a Date header text and the request's round-trip
    // time. `source` only names the caller in the log lines.
    void add_clock_sample(std::string_view date_text, uint64_t rtt_ms, std::string_view source);
    // The Date header of a reply (absent when the reply had none) and the
    // time the request took; a header with bytes other than tab and
    // printable ASCII is ignored.
    void feed_date_header_to_clock(std::optional<std::string_view> date_header, std::chrono::nanoseconds elapsed,
                                   std::string_view source);
    // The median offset of the samples younger than 6 hours; 0 without any.
    int64_t clock_offset_ms();

private:
    void drop_old_samples(int64_t now_ms);

    std::mutex mutex_;
    std::deque<ClockSample> samples_;  // oldest first
};

// The process-wide clock that the free functions below use.
ServerClock& server_clock();

void add_clock_sample(std::string_view date_text, uint64_t rtt_ms, std::string_view source);
void feed_date_header_to_clock(std::optional<std::string_view> date_header, std::chrono::nanoseconds elapsed,
                               std::string_view source);
int64_t clock_offset_ms();

// No samples: 0; one: its offset; else the middle value of the sorted
// offsets, or the mean of the two middle ones truncated toward zero.
int64_t median_offset_ms(const std::deque<ClockSample>& samples);

// An RFC 2822 date and time ("Sun, 06 Nov 1994 08:49:37 GMT") in
// milliseconds since 1970; absent when the text is not one.
std::optional<int64_t> parse_rfc2822_ms(std::string_view text);

// One HEAD request to `base_url` + the version manifest path over a client
// of its own; a reply, whatever its status, feeds its Date header to
// `clock` with the label "ping". A failed request changes nothing.
class ClockSyncClient {
public:
    ClockSyncClient();
    ~ClockSyncClient();
    ClockSyncClient(const ClockSyncClient&) = delete;
    ClockSyncClient& operator=(const ClockSyncClient&) = delete;

    // False when the client could not be created.
    bool valid() const { return client_ != nullptr; }
    void sync_once(ServerClock& clock, const std::string& base_url);

private:
    std::shared_ptr<HttpClient> client_;
};

// Starts the synchronisation task on the blocking pool: the first request
// after 8 s, then one every 900 s after the previous ended. An empty base
// address means no service is configured and nothing is requested. Ends the
// program when the HTTP client cannot be created.
void run_clock_sync(common::Runtime& runtime, std::string base_url);

}  // namespace services
