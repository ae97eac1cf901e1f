/*
 * Pins down how a server's Date header becomes a clock offset: date plus half the round trip plus
 * a fixed correction, minus local time, then the median over recent samples. Local time is set
 * through NowOverride, so most expected offsets are exact, and results are checked by reading the
 * clock and by capturing its log lines. Samples accumulate in a ServerClock, so separate cases
 * start with a new one. The ClockSync tests go further and send real requests to a loopback server
 * whose replies carry a chosen Date.
 */
#include "services/server_clock.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <thread>

#include "common/clock.h"
#include "logging/logger.h"

namespace services {
namespace {

constexpr int64_t kBaseMs = 1'800'000'000'000;  // a whole second in 2027

// A Date header carries whole seconds, so milliseconds are cut off here; callers that need an
// exact offset start from a whole second. gmtime_r keeps the result independent of the machine's
// time zone.
std::string http_date(int64_t unix_ms) {
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The reading depends on now_ms because samples age: the same clock can give 200 at one time and 0
// at a later one.
int64_t offset_at(ServerClock& clock, int64_t now_ms) {
    common::NowOverride now(now_ms);
    return clock.clock_offset_ms();
}

// Offers a sample that comes out at `offset` (rtt 0) around local time `around_ms`.
void offer_offset(ServerClock& clock, int64_t offset, int64_t around_ms = kBaseMs) {
    // The date is cut to a whole second first, since http_date() would drop the rest and shift the
    // offset. Solving offset = date + correction - now for now gives the next line: with the
    // correction of 500 and an offset of 100, the sample is taken at local time date + 400.
    const int64_t date_ms = around_ms / 1000 * 1000;
    common::NowOverride now(date_ms + kClockFixedCorrectionMs - offset);
    clock.add_clock_sample(http_date(date_ms), 0, "test");
}

TEST(ServerClock, OffsetOfOneSampleFollowsDateRoundTripAndCorrection) {
    struct Case {
        std::string date;
        uint64_t rtt;
        std::optional<int64_t> offset;  // absent: ignored
    };
    const std::string now_text = http_date(kBaseMs);
    // With date and local time equal, only the round trip and the 500 ms correction remain: 200
    // gives 100 + 500 = 600, and 201 gives the same because halving drops the fraction. A round
    // trip of 3000 is the longest accepted; at 3001 the sample is ignored although its date is
    // good. Blanks and tabs around the date do not matter.
    const Case cases[] = {
        {now_text, 0, 500},
        {now_text, 200, 600},
        {now_text, 201, 600},
        {now_text, 3000, 2000},
        {now_text, 3001, std::nullopt},
        {"  \t" + now_text + " \t", 0, 500},
        {http_date(kBaseMs + 60'000), 0, 60'500},
        {http_date(kBaseMs - 60'000), 0, -59'500},
        {"yesterday", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        ServerClock clock;
        logging::LogCapture capture{logging::Level::Info};
        {
            common::NowOverride now(kBaseMs);
            clock.add_clock_sample(c.date, c.rtt, "ping");
        }
        // An ignored sample leaves the clock empty, which reads as 0; the log check below shows
        // that it was dropped without a line.
        EXPECT_EQ(offset_at(clock, kBaseMs), c.offset.value_or(0)) << c.date << " rtt " << c.rtt;
        auto lines = capture.matching("[SERVER_CLOCK]");
        if (c.offset) {
            ASSERT_EQ(lines.size(), 1u) << c.date;
            EXPECT_TRUE(lines[0].ends_with("[SERVER_CLOCK] ping sample offset=" + std::to_string(*c.offset) +
                                           "ms rtt=" + std::to_string(c.rtt) + "ms \u2192 median " +
                                           std::to_string(*c.offset) + "ms over 1 sample(s)"))
                << lines[0];
            EXPECT_NE(lines[0].find("services::server_clock"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.date << " rtt " << c.rtt;
        }
    }
}

TEST(ServerClock, OffsetsBeyondFiveMinutesAreRefusedAndLogged) {
    const int64_t date_ms = kBaseMs;
    struct Case {
        int64_t now_ms;
        int64_t offset;
        bool accepted;
    };
    // The limit applies after the correction and includes 300000 itself on both sides: a date
    // 299500 ms ahead of local time gives 299500 + 500 = 300000 and passes, while one more
    // millisecond is refused.
    const Case cases[] = {
        {date_ms - 299'500, 300'000, true},
        {date_ms + 300'500, -300'000, true},
        {date_ms - 299'501, 300'001, false},
        {date_ms + 300'501, -300'001, false},
    };
    for (const auto& c : cases) {
        ServerClock clock;
        offer_offset(clock, 17);  // an earlier sample that a refusal must leave alone
        // Capturing starts after the first sample, whose own log line would otherwise make two.
        logging::LogCapture capture{logging::Level::Info};
        {
            common::NowOverride now(c.now_ms);
            clock.add_clock_sample(http_date(date_ms), 0, "upload");
        }
        auto lines = capture.matching("[SERVER_CLOCK]");
        ASSERT_EQ(lines.size(), 1u);
        if (c.accepted) {
            EXPECT_NE(lines[0].find("upload sample offset=" + std::to_string(c.offset) + "ms"), std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("over 2 sample(s)"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines[0].ends_with("[SERVER_CLOCK] upload offset " + std::to_string(c.offset) +
                                           "ms refused (beyond 300000ms)"))
                << lines[0];
            EXPECT_EQ(offset_at(clock, kBaseMs), 17);
        }
    }
}

TEST(ServerClock, MedianOfTheNewestFiveSamples) {
    ServerClock clock;
    offer_offset(clock, 100);
    offer_offset(clock, 300);
    offer_offset(clock, 200);
    // An odd count takes the middle value. The samples were taken 400, 200 and 300 ms after
    // kBaseMs by the local clock, so reading at kBaseMs gives them negative ages, and they must
    // still count.
    EXPECT_EQ(offset_at(clock, kBaseMs), 200);
    offer_offset(clock, 1'000);
    // An even count averages the two middle values of 100, 200, 300 and 1000: (200 + 300) / 2 =
    // 250.
    EXPECT_EQ(offset_at(clock, kBaseMs), 250);

    ServerClock six;
    logging::LogCapture capture{logging::Level::Info};
    for (int64_t offset : {5'000, 10, 20, 30, 40, 50}) offer_offset(six, offset);
    // Five remain and the first is gone: with it the median would be 35.
    EXPECT_EQ(offset_at(six, kBaseMs), 30);
    auto lines = capture.matching("[SERVER_CLOCK]");
    ASSERT_EQ(lines.size(), 6u);
    // The fifth line still covers 5000 (with 10, 20, 30 and 40), and in the sixth 50 has taken its
    // place. The median is 30 both times, and the count stays at 5.
    EXPECT_TRUE(lines[4].ends_with("median 30ms over 5 sample(s)")) << lines[4];
    EXPECT_TRUE(lines[5].ends_with("median 30ms over 5 sample(s)")) << lines[5];
}

TEST(ServerClock, SamplesOlderThanSixHoursNoLongerCount) {
    ServerClock clock;
    offer_offset(clock, 100, kBaseMs);
    offer_offset(clock, 300, kBaseMs);
    // Taken locally at kBaseMs + 400 (offset 100) and kBaseMs + 200 (offset 300).
    EXPECT_EQ(offset_at(clock, kBaseMs + 200 + kClockMaxSampleAgeMs), 200);  // exactly 6 hours still counts
    // One millisecond later the sample with offset 300 has passed the limit, leaving 100 alone;
    // once that has gone too, the reading falls back to 0.
    EXPECT_EQ(offset_at(clock, kBaseMs + 201 + kClockMaxSampleAgeMs), 100);
    EXPECT_EQ(offset_at(clock, kBaseMs + 401 + kClockMaxSampleAgeMs), 0);

    logging::LogCapture capture{logging::Level::Info};
    // Expired samples must also be left out of the median and the count that are logged when a new
    // one arrives.
    offer_offset(clock, -40, kBaseMs + 2 * kClockMaxSampleAgeMs);
    auto lines = capture.matching("[SERVER_CLOCK]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("median -40ms over 1 sample(s)")) << lines[0];
}

TEST(ServerClock, MedianRule) {
    auto samples = [](std::initializer_list<int64_t> offsets) {
        std::deque<ClockSample> list;
        for (int64_t offset : offsets) list.push_back({offset, 0});
        return list;
    };
    // An empty list gives 0, and the input need not be sorted. Averages drop the half toward zero
    // for both signs: 301 / 2 is 150 and -301 / 2 is -150.
    EXPECT_EQ(median_offset_ms(samples({})), 0);
    EXPECT_EQ(median_offset_ms(samples({-7})), -7);
    EXPECT_EQ(median_offset_ms(samples({100, 201})), 150);
    EXPECT_EQ(median_offset_ms(samples({-100, -201})), -150);
    EXPECT_EQ(median_offset_ms(samples({300, 100, 200})), 200);
    EXPECT_EQ(median_offset_ms(samples({1000, 100, 300, 200})), 250);
}

TEST(ServerClock, DateHeaderMustBeTabOrPrintableAscii) {
    const std::string date = http_date(kBaseMs);
    struct Case {
        std::optional<std::string> header;
        std::chrono::nanoseconds elapsed;
        std::optional<int64_t> offset;
    };
    // Elapsed time is cut to whole milliseconds before the limit is checked: 3 s plus 999999 ns
    // counts as 3000 and passes, 3 s plus 1 ms does not. A byte outside tab and printable ASCII,
    // here from a UTF-8 letter or a carriage return at the end, drops the whole header, although
    // trailing blanks are fine.
    const Case cases[] = {
        {date, std::chrono::nanoseconds(0), 500},
        {"\t" + date + "  ", std::chrono::milliseconds(200) + std::chrono::nanoseconds(999'999), 600},
        {date, std::chrono::seconds(3) + std::chrono::nanoseconds(999'999), 2000},
        {date, std::chrono::seconds(3) + std::chrono::milliseconds(1), std::nullopt},
        {date + "\xC3\xA9", std::chrono::nanoseconds(0), std::nullopt},
        {date + "\r", std::chrono::nanoseconds(0), std::nullopt},
        {std::nullopt, std::chrono::nanoseconds(0), std::nullopt},
    };
    for (const auto& c : cases) {
        ServerClock clock;
        {
            common::NowOverride now(kBaseMs);
            // A missing header is an empty optional, distinct from an empty text. The view points
            // into c.header, which outlives the call.
            std::optional<std::string_view> header;
            if (c.header) header = *c.header;
            clock.feed_date_header_to_clock(header, c.elapsed, "version");
        }
        EXPECT_EQ(offset_at(clock, kBaseMs), c.offset.value_or(0)) << c.header.value_or("(none)");
    }
}

TEST(ServerClock, ParsesRfc2822DatesOnly) {
    const int64_t nov_1994 = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        std::string text;
        std::optional<int64_t> ms;
    };
    // Zones are converted to UTC: 09:49:37 +0100 and 03:49:37 EST, five hours behind, are both
    // 08:49:37 GMT. The weekday and the seconds may be missing; missing seconds count as 0, hence
    // the 37000 ms less. A known zone and a real calendar day are required, and nothing may follow
    // the zone. The 1970 row gives 0, a valid result distinct from nullopt.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994},
        {"06 Nov 1994 08:49:37 GMT", nov_1994},
        {"Sun, 6 Nov 1994 08:49:37 +0000", nov_1994},
        {"Sun, 06 Nov 1994 09:49:37 +0100", nov_1994},
        {"Sun, 06 Nov 1994 03:49:37 EST", nov_1994},
        {"sun, 06 nov 1994 08:49:37 gmt", nov_1994},
        {"Sun, 06 Nov 1994 08:49 GMT", nov_1994 - 37'000},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1'709'164'800'000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 XYZ", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Funday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc2822_ms(c.text), c.ms) << c.text;
}

// A local web service that answers every request with a fixed Date header.
class DateServer {
public:
    explicit DateServer(std::string date, int status = 200) {
        // httplib routes HEAD requests to this Get handler as well. The date and status are
        // captured by value because the handler runs after the constructor's arguments are gone.
        server_.Get(".*", [this, date, status](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.method + " " + request.path);
            response.status = status;
            response.set_header("Date", date);
            response.set_content("{\"version\":\"1.0.0\"}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // Joining in the body matters: mutex_ and requests_, which the handler uses, are declared
    // after server_ and so are destroyed before it.
    ~DateServer() {
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST(ClockSync, HeadRequestToTheManifestFeedsTheReplyDate) {
    // The status makes no difference: a 404 still carries a usable Date.
    for (int status : {200, 404}) {
        DateServer server(http_date(kBaseMs), status);
        ServerClock clock;
        ClockSyncClient client;
        ASSERT_TRUE(client.valid());
        logging::LogCapture capture{logging::Level::Info};
        {
            common::NowOverride now(kBaseMs);
            // The base URL is passed with a trailing slash, yet the path recorded below must not
            // have a doubled one.
            client.sync_once(clock, server.base_url() + "/");
        }
        EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /api/dps/version.json"});
        auto lines = capture.matching("[SERVER_CLOCK] ping sample offset=");
        ASSERT_EQ(lines.size(), 1u) << status;
        // The reading is 500 plus half the real round trip. As samples over 3000 ms are ignored,
        // that half is at most 1500.
        const int64_t offset = offset_at(clock, kBaseMs);
        EXPECT_GE(offset, 500);  // the round trip on loopback adds at most a little
        EXPECT_LE(offset, 500 + 1500);
    }
}

TEST(ClockSync, FailedRequestChangesNothing) {
    std::string closed_url;
    {
        // The server stops at the end of this block, which leaves an address where a connection
        // should fail.
        DateServer gone(http_date(kBaseMs));
        closed_url = gone.base_url();
    }
    DateServer no_date("not a date");
    ServerClock clock;
    ClockSyncClient client;
    logging::LogCapture capture{logging::Level::Info};
    client.sync_once(clock, closed_url);
    client.sync_once(clock, no_date.base_url());
    // The one request shows that the second sync did reach a server and that only its date was
    // unusable.
    EXPECT_EQ(no_date.requests().size(), 1u);
    EXPECT_EQ(offset_at(clock, kBaseMs), 0);
    EXPECT_TRUE(capture.matching("[SERVER_CLOCK]").empty());
}

}  // namespace
}  // namespace services
