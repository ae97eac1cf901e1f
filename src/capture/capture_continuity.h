#pragma once
// The process-wide capture-loss log: every place that knowingly loses game
// bytes records it here, and a fight's time range gets a verdict on whether
// its capture can be trusted.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace capture {

struct CaptureLossEvent {
    std::string reason;
    int64_t at_ms = 0;
    uint64_t missing_bytes = 0;
    double waited_ms = 0.0;
};

struct CaptureContinuity {
    std::string reason;
    uint64_t loss_count = 0;
    uint64_t missing_bytes = 0;
    bool continuous = false;
};

inline constexpr const char* kLossTcpSequenceGap = "tcp-sequence-gap";
inline constexpr const char* kLossParserResync = "parser-resync";
inline constexpr const char* kLossOwnedFlowBuffer = "owned-flow-buffer-loss";
inline constexpr const char* kLossParsePanic = "parse-panic";
inline constexpr const char* kLossFilterDrainLimit = "capture-filter-drain-limit";
inline constexpr const char* kLossFrameBufferOverflow = "frame-buffer-overflow";
inline constexpr const char* kLossConnectionDropped = "connection-dropped";

inline constexpr size_t kCaptureLossLogCapacity = 4'096;

// The log itself; the free functions below use the process-wide one.
class CaptureLossLog {
public:
    void record(int64_t at_ms, std::string reason, uint64_t missing_bytes, double waited_ms);
    void reset();
    CaptureContinuity assess(int64_t start_ms, int64_t end_ms) const;

    size_t size() const;
    int64_t discarded_watermark() const;

private:
    mutable std::mutex mutex_;
    std::deque<CaptureLossEvent> events_;
    int64_t discarded_watermark_ = 0;
};

CaptureLossLog& capture_loss_log();

void record_capture_loss(int64_t at_ms, std::string reason, uint64_t missing_bytes, double waited_ms);
void record_parse_panic_loss();
void reset_capture_loss_log();
CaptureContinuity assess_capture_continuity(int64_t start_ms, int64_t end_ms);

}  // namespace capture
