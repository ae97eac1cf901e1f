/*
 * Turns the Date headers of HTTP replies into an estimate of how far the local clock is from the
 * server's. A header passes a byte check, a round-trip limit, the date parser and an offset limit
 * before its offset joins a short queue guarded by a mutex. Readers get the median of the samples
 * that are still recent. A coroutine on the blocking pool feeds the process-wide clock with
 * periodic HEAD requests, and other code can feed the same clock through the free functions.
 */
#include "services/server_clock.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>

#include "common/clock.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "logging/logger.h"
#include "services/ascii_util.h"
#include "services/http_client.h"

namespace services {
namespace {

constexpr std::string_view kServerClockLog = "services::server_clock";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits on blanks; a comma after the day name is its own token.
std::vector<std::string_view> date_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == ',') {
            tokens.push_back(text.substr(i, 1));
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && !is_blank(text[i]) && text[i] != ',') ++i;
        tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// Takes plain decimal digits, with no sign or blank. The callers here allow at most four
// characters, so the int cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t min_len, std::size_t max_len) {
    if (text.size() < min_len || text.size() > max_len) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other day.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is lowered first to round down: year -1
    // gives era -1 and yoe 399, keeping yoe within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146,097 days, and 719,468 days lie between 1 March of year 0 and 1970-01-01.
    // For 6 Nov 1994: era 4, yoe 394, doy 250, doe 144,155, so 584,388 + 144,155 - 719,468 =
    // 9,075.
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be 1 to 12, since it indexes the table; the parser refuses an unknown month
    // name before calling this.
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Zone offset east of UTC in minutes.
std::optional<int> zone_minutes(std::string_view zone) {
    // Numeric form, sign and four digits: "+0530" gives 330 and "-0800" gives -480.
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        auto hours = digits(zone.substr(1, 2), 2, 2);
        auto minutes = digits(zone.substr(3, 2), 2, 2);
        if (!hours || !minutes || *minutes > 59) return std::nullopt;
        int total = *hours * 60 + *minutes;
        return zone[0] == '-' ? -total : total;
    }
    struct Named {
        std::string_view name;
        int hours;
    };
    static constexpr std::array<Named, 11> kNamed{{{"GMT", 0},
                                                   {"UT", 0},
                                                   {"UTC", 0},
                                                   {"EST", -5},
                                                   {"EDT", -4},
                                                   {"CST", -6},
                                                   {"CDT", -5},
                                                   {"MST", -7},
                                                   {"MDT", -6},
                                                   {"PST", -8},
                                                   {"PDT", -7}}};
    for (const auto& named : kNamed) {
        if (equals_ignoring_case(zone, named.name)) return named.hours * 60;
    }
    // An unknown zone name makes the whole date unreadable; it is not taken as UTC, which could
    // put the sample hours out.
    return std::nullopt;
}

void log_refused(std::string_view source, int64_t offset) {
    LOG_INFO(kServerClockLog, "[SERVER_CLOCK] {} offset {}ms refused (beyond {}ms)", source, offset, kClockMaxOffsetMs);
}

}  // namespace

std::optional<int64_t> parse_rfc2822_ms(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDayNames{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto tokens = date_tokens(text);
    std::size_t at = 0;
    // The day name is optional and takes two tokens with its comma, so "Sun, 06 Nov 1994 08:49:37
    // GMT" has seven tokens and the date starts at index 2. The name has to be a known one but is
    // not compared with the date.
    if (tokens.size() >= 2 && tokens[1] == ",") {
        bool known = std::any_of(kDayNames.begin(), kDayNames.end(),
                                 [&](std::string_view name) { return equals_ignoring_case(tokens[0], name); });
        if (!known) return std::nullopt;
        at = 2;
    }
    // Exactly day, month, year, time and zone must remain. This also makes the indexing below
    // valid, and text after the zone is refused.
    if (tokens.size() != at + 5) return std::nullopt;

    auto day = digits(tokens[at], 1, 2);
    int month = 0;
    for (std::size_t m = 0; m < kMonthNames.size(); ++m) {
        if (equals_ignoring_case(tokens[at + 1], kMonthNames[m])) month = static_cast<int>(m) + 1;
    }
    auto year = digits(tokens[at + 2], 2, 4);
    if (!day || month == 0 || !year) return std::nullopt;
    // Two- and three-digit years are the obsolete forms.
    if (tokens[at + 2].size() == 2) *year += *year < 50 ? 2000 : 1900;
    // The token's length decides, not the value: "094" becomes 1994, while "0094" stays year 94.
    if (tokens[at + 2].size() == 3) *year += 1900;
    // Comes after the year is completed, because whether 29 February exists depends on the full
    // year.
    if (*day < 1 || *day > days_in_month(*year, month)) return std::nullopt;

    std::string_view time = tokens[at + 3];
    // Only the seconds start at 0, because the "HH:MM" form leaves them out; hour and minute stay
    // absent until parsed.
    std::optional<int> hour, minute, second = 0;
    if (time.size() == 8 && time[2] == ':' && time[5] == ':') {
        hour = digits(time.substr(0, 2), 2, 2);
        minute = digits(time.substr(3, 2), 2, 2);
        second = digits(time.substr(6, 2), 2, 2);
    } else if (time.size() == 5 && time[2] == ':') {
        hour = digits(time.substr(0, 2), 2, 2);
        minute = digits(time.substr(3, 2), 2, 2);
    } else {
        return std::nullopt;
    }
    // Second 60 admits a leap second; the sum below turns it into the first second of the next
    // minute.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    auto zone = zone_minutes(tokens[at + 4]);
    if (!zone) return std::nullopt;

    // Subtracting the zone's offset gives UTC. 08:49:37 GMT on 6 Nov 1994 is 9,075 * 86,400 +
    // 31,777 = 784,111,777 seconds.
    int64_t seconds = days_from_civil(*year, month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second -
                      int64_t{*zone} * 60;
    return seconds * 1000;
}

int64_t median_offset_ms(const std::deque<ClockSample>& samples) {
    if (samples.empty()) return 0;
    if (samples.size() == 1) return samples.front().offset_ms;
    // A copy is sorted, because the queue itself must stay in order of arrival for the oldest
    // sample to be dropped first.
    std::vector<int64_t> offsets;
    offsets.reserve(samples.size());
    for (const auto& sample : samples) offsets.push_back(sample.offset_ms);
    std::sort(offsets.begin(), offsets.end());
    // With offsets 700, -100, 90,000 and 400 the sorted middle pair is 400 and 700, which gives
    // 550; the outlier has no pull on the result.
    std::size_t middle = offsets.size() / 2;
    if (offsets.size() % 2 == 1) return offsets[middle];
    // Offsets stay within ±300,000 ms, so the sum cannot overflow.
    return (offsets[middle - 1] + offsets[middle]) / 2;
}

void ServerClock::drop_old_samples(int64_t now_ms) {
    // The caller holds mutex_. Every sample is tested, not just the front ones, so the result does
    // not depend on the local clock having run forward between samples.
    std::erase_if(samples_, [&](const ClockSample& sample) { return now_ms - sample.taken_at_ms > kClockMaxSampleAgeMs; });
}

void ServerClock::add_clock_sample(std::string_view date_text, uint64_t rtt_ms, std::string_view source) {
    // Half the round trip is used below as the reply's travel time. That guess can be wrong by up
    // to half the trip, so this limit keeps the error within 1,500 ms.
    if (rtt_ms > kClockMaxRttMs) return;
    auto date_ms = parse_rfc2822_ms(trim(date_text));
    if (!date_ms) return;
    const int64_t now = common::current_time_ms();
    const int64_t rtt = static_cast<int64_t>(rtt_ms);
    // The local time is read after the reply arrived, so half the trip is added to bring the
    // server's date up to that moment. A date of 10,000 ms, a trip of 200 ms and a local time of
    // 9,000 ms give 10,000 + 100 + 500 - 9,000 = 1,600 ms; positive means the server is ahead.
    const int64_t offset = *date_ms + rtt / 2 + kClockFixedCorrectionMs - now;
    if (offset > kClockMaxOffsetMs || offset < -kClockMaxOffsetMs) {
        log_refused(source, offset);
        return;
    }
    // Parsing and refusal need no lock. From here it is held to the end, as the log line also
    // reads the queue's size.
    std::lock_guard lock(mutex_);
    drop_old_samples(now);
    samples_.push_back({offset, now});
    while (samples_.size() > kClockSamplesKept) samples_.pop_front();
    const int64_t median = median_offset_ms(samples_);
    LOG_INFO(kServerClockLog, "[SERVER_CLOCK] {} sample offset={}ms rtt={}ms \u2192 median {}ms over {} sample(s)", source,
             offset, rtt_ms, median, samples_.size());
}

void ServerClock::feed_date_header_to_clock(std::optional<std::string_view> date_header,
                                            std::chrono::nanoseconds elapsed, std::string_view source) {
    if (!date_header) return;
    for (char c : *date_header) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return;
    }
    // A negative duration becomes 0, because converted to unsigned it would be a huge round trip
    // and the sample would be refused.
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    add_clock_sample(*date_header, whole_ms < 0 ? 0 : static_cast<uint64_t>(whole_ms), source);
}

int64_t ServerClock::clock_offset_ms() {
    std::lock_guard lock(mutex_);
    // Old samples are dropped on reading too, so an estimate expires even when no new replies come
    // in.
    drop_old_samples(common::current_time_ms());
    return median_offset_ms(samples_);
}

ServerClock& server_clock() {
    static ServerClock clock;
    return clock;
}

void add_clock_sample(std::string_view date_text, uint64_t rtt_ms, std::string_view source) {
    server_clock().add_clock_sample(date_text, rtt_ms, source);
}

void feed_date_header_to_clock(std::optional<std::string_view> date_header, std::chrono::nanoseconds elapsed,
                               std::string_view source) {
    server_clock().feed_date_header_to_clock(date_header, elapsed, source);
}

int64_t clock_offset_ms() { return server_clock().clock_offset_ms(); }

// ---------------------------------------------------------------------------
// Synchronisation

ClockSyncClient::ClockSyncClient() {
    // A failure is not reported here: client_ stays null, valid() answers false and sync_once()
    // does nothing.
    if (auto client = create_http_client()) client_ = std::move(*client);
}

ClockSyncClient::~ClockSyncClient() = default;

void ClockSyncClient::sync_once(ServerClock& clock, const std::string& base_url) {
    if (!client_) return;
    HttpRequest request;
    request.method = HttpMethod::Head;
    request.url = service_url(base_url, kClockSyncPath);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClockSyncRequestLimit);
    auto reply = client_->send(request);
    // A reply counts once all its headers arrived, whatever its status;
    // anything else is a failed request and is ignored.
    if (!reply) return;
    clock.feed_date_header_to_clock(reply->header("Date"), reply->elapsed, "ping");
}

namespace {

// Both parameters are taken by value, so they live in the coroutine's frame across the waits, long
// after run_clock_sync() has returned.
asio::awaitable<void> clock_sync_task(std::shared_ptr<ClockSyncClient> client, std::string base_url) {
    co_await common::sleep_ms(std::chrono::milliseconds(kClockSyncFirstDelay).count());
    for (;;) {
        // The request runs to its end on this thread before the pause starts, so two requests of
        // this task never overlap.
        if (!base_url.empty()) client->sync_once(server_clock(), base_url);
        co_await common::sleep_ms(std::chrono::milliseconds(kClockSyncPause).count());
    }
}

}  // namespace

void run_clock_sync(common::Runtime& runtime, std::string base_url) {
    auto client = std::make_shared<ClockSyncClient>();
    if (!client->valid()) common::panic("clock synchronisation: the HTTP client could not be created");
    // On the blocking pool: the request itself blocks for up to 5 s, the
    // waits in between hold no thread.
    asio::co_spawn(runtime.blocking_pool(), clock_sync_task(std::move(client), std::move(base_url)),
                   [](std::exception_ptr error) {
                       // The loop has no normal end. An exception that escapes it is reported
                       // here, and synchronisation is not started again.
                       if (error) common::report_exception(error);
                   });
}

}  // namespace services
