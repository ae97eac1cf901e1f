/*
 * Keeps a bounded, mutex-guarded log of capture losses and turns a time range into a verdict on
 * the losses inside it. Entries arrive through record; assess then checks the range itself, the
 * discarded history, the number of losses and each loss in turn, and returns at the first check
 * that settles the verdict. The free functions pass through to one log shared by the whole
 * process.
 */
#include "capture/capture_continuity.h"

#include <algorithm>
#include <vector>

#include "common/clock.h"
#include "common/saturating.h"

namespace capture {
namespace {

constexpr size_t kMaxLossesPerFight = 8;
constexpr uint64_t kMaxGapBytes = 4'096;
constexpr uint64_t kMaxTotalGapBytes = 4'096;
constexpr double kMinGapWaitMs = 2'500.0;

CaptureContinuity verdict(std::string reason, bool continuous, uint64_t count, uint64_t bytes) {
    return CaptureContinuity{std::move(reason), count, bytes, continuous};
}

}  // namespace

void CaptureLossLog::record(int64_t at_ms, std::string reason, uint64_t missing_bytes, double waited_ms) {
    std::lock_guard lock(mutex_);
    events_.push_back(CaptureLossEvent{std::move(reason), at_ms, missing_bytes, waited_ms});
    if (events_.size() > kCaptureLossLogCapacity) {
        // Events may arrive out of time order, so the watermark keeps the largest time dropped,
        // not the latest one dropped; assess refuses a range that starts at or before it.
        discarded_watermark_ = std::max(discarded_watermark_, events_.front().at_ms);
        events_.pop_front();
    }
}

void CaptureLossLog::reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
    discarded_watermark_ = 0;
}

size_t CaptureLossLog::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

int64_t CaptureLossLog::discarded_watermark() const {
    std::lock_guard lock(mutex_);
    return discarded_watermark_;
}

CaptureContinuity CaptureLossLog::assess(int64_t start_ms, int64_t end_ms) const {
    std::lock_guard lock(mutex_);
    // A start below 1 is refused, so the initial watermark of 0, meaning nothing was dropped, can
    // never match the next test.
    if (start_ms < 1 || end_ms < start_ms) return verdict("invalid-fight-range", false, 0, 0);
    // Losses of this fight may already have been pushed out of the log.
    if (discarded_watermark_ >= start_ms) return verdict("discarded-loss-history-overlap", false, 0, 0);

    std::vector<const CaptureLossEvent*> in_range;
    for (const auto& event : events_) {
        if (event.at_ms >= start_ms && event.at_ms <= end_ms) in_range.push_back(&event);
    }
    const uint64_t count = in_range.size();
    if (in_range.empty()) return verdict("continuous", true, 0, 0);
    if (in_range.size() > kMaxLossesPerFight) {
        uint64_t all = 0;
        for (const auto* event : in_range) all = common::saturating_add<uint64_t>(all, event->missing_bytes);
        return verdict("capture-loss-count-limit", false, count, all);
    }

    // Only bounded sequence gaps that were waited for long enough are trusted.
    uint64_t sum = 0;
    for (const auto* event : in_range) {
        if (event->reason != kLossTcpSequenceGap) {
            return verdict("unsupported-capture-loss:" + event->reason, false, count, sum);
        }
        if (event->missing_bytes < 1 || event->missing_bytes > kMaxGapBytes) {
            return verdict("sequence-gap-bytes-limit", false, count, common::saturating_add<uint64_t>(sum, event->missing_bytes));
        }
        // Written as a negated comparison so that a NaN wait fails too.
        if (!(event->waited_ms >= kMinGapWaitMs)) return verdict("sequence-gap-wait-too-short", false, count, sum);
        // Cannot overflow: both terms are at most 4,096 here. Gaps of 3,000 and 2,000 bytes each
        // pass alone, yet their 5,000 fails the total.
        sum += event->missing_bytes;
        if (sum > kMaxTotalGapBytes) return verdict("sequence-gap-total-bytes-limit", false, count, sum);
    }
    return verdict("bounded-sequence-gap-recovered", true, count, sum);
}

CaptureLossLog& capture_loss_log() {
    static CaptureLossLog log;
    return log;
}

void record_capture_loss(int64_t at_ms, std::string reason, uint64_t missing_bytes, double waited_ms) {
    capture_loss_log().record(at_ms, std::move(reason), missing_bytes, waited_ms);
}

// Carries zero bytes, but its reason is not a sequence gap, so one such entry is enough to deny
// continuity to a range that holds it.
void record_parse_panic_loss() { record_capture_loss(common::unix_time_ms(), kLossParsePanic, 0, 0.0); }

void reset_capture_loss_log() { capture_loss_log().reset(); }

CaptureContinuity assess_capture_continuity(int64_t start_ms, int64_t end_ms) {
    return capture_loss_log().assess(start_ms, end_ms);
}

}  // namespace capture
