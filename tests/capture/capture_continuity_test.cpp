/*
 * Checks how recorded capture losses become a verdict on whether the capture over a time range
 * counts as unbroken. A table feeds short loss lists into a fresh log and compares the reason,
 * loss count, missing bytes and flag that come back. Further tests overfill the log to see how its
 * size bound affects later verdicts. The last test goes through the process-wide log, which is
 * shared state, so it is reset before use and again at the end.
 */
#include "capture/capture_continuity.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace capture {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kEnd = kStart + 60'000;

struct Loss {
    int64_t at;
    const char* reason;
    uint64_t bytes;
    double waited;
};

// The expected verdict is listed as reason, loss count, missing bytes and the continuous flag.
struct Case {
    const char* name;
    std::vector<Loss> losses;
    int64_t start = kStart;
    int64_t end = kEnd;
    CaptureContinuity expected;
};

// The default wait of 3000 ms is above the 2500 ms a gap needs, so rows that leave it out are
// judged on count and size alone.
Loss gap(int64_t at, uint64_t bytes, double waited = 3'000.0) { return {at, kLossTcpSequenceGap, bytes, waited}; }

std::vector<Loss> gaps(int count, uint64_t bytes) {
    std::vector<Loss> out;
    for (int i = 0; i < count; ++i) out.push_back(gap(kStart + 1'000 * i, bytes));
    return out;
}

void expect_verdict(const CaptureContinuity& got, const CaptureContinuity& want) {
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.loss_count, want.loss_count);
    EXPECT_EQ(got.missing_bytes, want.missing_bytes);
    EXPECT_EQ(got.continuous, want.continuous);
}

TEST(AssessCaptureContinuity, Verdicts) {
    // Eight gaps of 500 bytes still pass, so the ninth entry alone tips the verdict. It is a
    // resync with no bytes, yet the count limit is the reported reason, which shows that the count
    // is checked before the kind of loss.
    auto nine = gaps(8, 500);
    nine.push_back({kStart + 50'000, kLossParserResync, 0, 0.0});
    // The loss count covers the whole range, while missing bytes stop growing at the loss that
    // fails. A gap that is too large is still added (100 + 4097 = 4197), but one with too short a
    // wait is not (100, not 150), nor are the 99 bytes of a resync.
    const std::vector<Case> cases = {
        {"no losses", {}, kStart, kEnd, {"continuous", 0, 0, true}},
        {"start 0", {}, 0, kEnd, {"invalid-fight-range", 0, 0, false}},
        {"end before start", {}, kEnd, kStart, {"invalid-fight-range", 0, 0, false}},
        {"one-instant range", {gap(kStart, 10)}, kStart, kStart, {"bounded-sequence-gap-recovered", 1, 10, true}},
        {"losses only before and after",
         {gap(kStart - 1, 100'000, 0), {kEnd + 1, kLossParsePanic, 0, 0}},
         kStart,
         kEnd,
         {"continuous", 0, 0, true}},
        {"losses on both ends count", {gap(kStart, 100), gap(kEnd, 200)}, kStart, kEnd,
         {"bounded-sequence-gap-recovered", 2, 300, true}},
        {"eight gaps of 500 bytes", gaps(8, 500), kStart, kEnd, {"bounded-sequence-gap-recovered", 8, 4'000, true}},
        {"a ninth loss of any kind", nine, kStart, kEnd, {"capture-loss-count-limit", 9, 4'000, false}},
        {"gap of 4096 bytes waited 2500 ms", {gap(kStart, 4'096, 2'500.0)}, kStart, kEnd,
         {"bounded-sequence-gap-recovered", 1, 4'096, true}},
        {"gap of 4097 bytes", {gap(kStart, 100), gap(kStart + 1, 4'097)}, kStart, kEnd,
         {"sequence-gap-bytes-limit", 2, 4'197, false}},
        {"gap of 0 bytes", {gap(kStart, 0)}, kStart, kEnd, {"sequence-gap-bytes-limit", 1, 0, false}},
        {"waited 2499.9 ms", {gap(kStart, 100), gap(kStart + 1, 50, 2'499.9)}, kStart, kEnd,
         {"sequence-gap-wait-too-short", 2, 100, false}},
        {"two gaps of 3000 bytes", {gap(kStart, 3'000), gap(kStart + 1, 3'000)}, kStart, kEnd,
         {"sequence-gap-total-bytes-limit", 2, 6'000, false}},
        {"parse panic before any gap", {{kStart + 5, kLossParsePanic, 0, 0}, gap(kStart + 6, 10)}, kStart, kEnd,
         {"unsupported-capture-loss:parse-panic", 2, 0, false}},
        {"resync after a gap", {gap(kStart, 10), {kStart + 6, kLossParserResync, 99, 0}}, kStart, kEnd,
         {"unsupported-capture-loss:parser-resync", 2, 10, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLossLog log;
        for (const auto& loss : c.losses) log.record(loss.at, loss.reason, loss.bytes, loss.waited);
        expect_verdict(log.assess(c.start, c.end), c.expected);
    }
}

TEST(CaptureLossLog, BoundedWithADiscardWatermark) {
    CaptureLossLog log;
    // One record more than the log holds, so exactly the event at kStart is pushed out and becomes
    // the watermark.
    for (int64_t i = 0; i < 4'097; ++i) log.record(kStart + i, kLossTcpSequenceGap, 1, 3'000.0);
    EXPECT_EQ(log.size(), kCaptureLossLogCapacity);
    EXPECT_EQ(log.discarded_watermark(), kStart);

    // A fight that may have lost events to the bound is never "continuous".
    expect_verdict(log.assess(kStart, kStart + 10), {"discarded-loss-history-overlap", 0, 0, false});
    // This range ends before the watermark and is refused too: the watermark gives only the latest
    // removed time, so earlier events may also be gone.
    expect_verdict(log.assess(kStart - 100, kStart - 50), {"discarded-loss-history-overlap", 0, 0, false});
    // A later clean fight is still judged on its own events.
    expect_verdict(log.assess(kStart + 10'000, kStart + 20'000), {"continuous", 0, 0, true});
    // Both ends are inclusive: offsets 4090 to 4096 hold seven events of one byte each.
    expect_verdict(log.assess(kStart + 4'090, kStart + 4'096),
                   {"bounded-sequence-gap-recovered", 7, 7, true});

    log.reset();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.discarded_watermark(), 0);
    expect_verdict(log.assess(kStart, kStart + 10), {"continuous", 0, 0, true});
}

TEST(CaptureLossLog, WatermarkKeepsTheLatestRemovedTime) {
    CaptureLossLog log;
    log.record(kStart + 500, kLossTcpSequenceGap, 1, 3'000.0);  // out of order on purpose
    for (int64_t i = 0; i < 4'096; ++i) log.record(kStart + i % 10, kLossTcpSequenceGap, 1, 3'000.0);
    log.record(kStart + 20, kLossTcpSequenceGap, 1, 3'000.0);  // pushes out the (kStart) event after it
    // The second removal is older than the first. Keeping the last removed time instead of the
    // latest would move the watermark back to kStart, and a range starting between the two would
    // pass as complete.
    EXPECT_EQ(log.discarded_watermark(), kStart + 500);
}

TEST(CaptureLossLog, ProcessWideLogRecordsParsePanics) {
    reset_capture_loss_log();
    record_parse_panic_loss();
    const int64_t now = common::unix_time_ms();
    // The panic is stamped from the clock inside the call, so the range reaches a minute to each
    // side of now.
    auto verdict = assess_capture_continuity(now - 60'000, now + 60'000);
    EXPECT_EQ(verdict.reason, "unsupported-capture-loss:parse-panic");
    EXPECT_EQ(verdict.loss_count, 1u);
    reset_capture_loss_log();
    EXPECT_EQ(assess_capture_continuity(now - 60'000, now + 60'000).reason, "continuous");
}

}  // namespace
}  // namespace capture
