#pragma once
// The capture dispatcher: the one task that receives every captured segment,
// keeps the flow table in step with the game processes' TCP table (opening,
// pausing, restoring and retiring flows), buffers segments of sockets not yet
// listed, and hands each segment to the segment router. All live decoding and
// the store writes it causes happen on this task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "capture/pcap_capturer.h"
#include "common/result.h"
#include "stream/multi_flow.h"

namespace stream {

inline constexpr auto kOwnershipRefreshPeriod = std::chrono::milliseconds(500);
// Without traffic the socket table is refreshed this long after the last
// refresh, so that a change with no packet the filter lets through (a
// socket opened outside it) still shows.
inline constexpr auto kOwnershipQuietRefresh = std::chrono::milliseconds(5'000);
inline constexpr int64_t kFlowRetireSeconds = 180;
inline constexpr int64_t kUnownedBufferSeconds = 4;
inline constexpr int64_t kActiveFlowGraceSeconds = 4;

// A change to the game processes' socket table: a row added (no `before`),
// removed (no `after`), or whose key changed in place (both).
struct OwnedSocketChange {
    std::optional<capture::SocketKey> before;
    std::optional<capture::SocketKey> after;

    bool operator==(const OwnedSocketChange&) const = default;
};

// Where the dispatcher learns socket ownership and time. The live task reads
// the game processes' TCP table and the monotonic and wall clocks; tests and
// capture files supply their own.
struct DispatcherSources {
    // The game processes' sockets in table order, or the scan's error text.
    std::function<Result<std::vector<capture::SocketKey>>()> owned_sockets;
    // Read in place of owned_sockets when set: the table's changes since the
    // last call, in order. For tables that are long and change little
    // between refreshes (capture files): a refresh then costs what changed.
    std::function<std::vector<OwnedSocketChange>()> owned_socket_changes;
    std::function<stream::MonotonicInstant()> now;
    // Wall clock in ms since 1970, for capture-loss records.
    std::function<int64_t()> wall_clock_ms;
    // The merchant session marker and revision; empty reads as 0.
    std::function<uint64_t()> merchant_marker;
    std::function<uint64_t()> merchant_generation;
    // Called for each received segment of an owned flow that carries no
    // SYN, FIN or RST: such a segment opens, closes and moves no socket, so
    // the live source need not read the tables again for it.
    std::function<void()> routine_segment;
};

class OwnedSocketRows;

class CaptureDispatcher {
public:
    CaptureDispatcher(stream::MultiFlow table, DispatcherSources sources);
    ~CaptureDispatcher();
    CaptureDispatcher(CaptureDispatcher&&) noexcept;
    CaptureDispatcher& operator=(CaptureDispatcher&&) noexcept;

    // One wake-up, with the segment received or without one when the wait
    // ran out: merchant and detector generations, ownership refresh when
    // due, then the replayed segments and the received one go to the router.
    void wake(std::optional<capture::CapturedSegment> segment);
    // The same with a segment the caller fills anew for each packet: the
    // router moves it away only where it keeps it (a queue), so the segment's
    // device name usually keeps its room from one packet to the next.
    void wake_keeping(capture::CapturedSegment& segment);

    stream::MultiFlow& table() { return table_; }
    const stream::MultiFlow& table() const { return table_; }

    // The instant from which a wake-up without a segment has work: a
    // refresh that a segment since the last one asks for, a paused flow's
    // retirement, the active flow's 4 s grace, an unowned buffer's 4 s
    // expiry, or the quiet refresh; never sooner than the refresh period
    // allows. The task waits for segments until then.
    stream::MonotonicInstant next_wake() const;
    // The dispatcher's clock.
    stream::MonotonicInstant now() const { return sources_.now(); }

private:
    void wake_with(capture::CapturedSegment* segment);
    void refresh_ownership(stream::MonotonicInstant now, std::vector<capture::CapturedSegment>& replay);

    stream::MultiFlow table_;
    DispatcherSources sources_;
    std::unique_ptr<OwnedSocketRows> rows_;  // the last table read
    std::vector<capture::SocketKey> owned_keys_;  // each refresh's owned flows, kept for its room
    std::optional<stream::MonotonicInstant> last_refresh_;  // absent: refresh at the next wake-up
    bool traffic_since_refresh_ = false;  // a segment came in a wake-up that did not refresh
    uint64_t merchant_generation_ = 0;
    uint64_t detector_generation_ = 0;
};

// Receives segments and wakes the dispatcher with each, or without one at
// its next_wake() or when the channel is nudged (the port detector's reset
// nudges it), until the channel is closed and empty.
void run_capture_dispatcher(capture::SegmentChannel& receiver, CaptureDispatcher& dispatcher);

// Drops every flow and unowned buffer, forgets the active socket and
// publishes an empty owned-socket list. The epoch counter stays.
void reset_flows(stream::MultiFlow& table);

// Gives up the active socket once its flow is gone or has been missing from
// the TCP table for 4 s: the port detector and ping tracker are reset.
void expire_active_flow(stream::MultiFlow& table, stream::MonotonicInstant now);

// Replaces the owned-socket list the capture filters follow.
void publish_owned_sockets(capture::CombatPortDetector& detector, const std::vector<capture::SocketKey>& sockets);

}  // namespace stream
