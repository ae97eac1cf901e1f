/*
 * Each wake-up first compares two generation counters with the last ones seen and drops all flows
 * when either differs, then refreshes ownership if that is due, and finally routes segments. The
 * refresh brings OwnedSocketRows up to date, marks, retires or opens flows to match it, and
 * gathers the segments buffered for owned sockets so that they are routed ahead of the one just
 * received. next_wake works from the same time limits as the refresh, and run_capture_dispatcher
 * blocks on the channel until then. Nothing here locks the flow table, so one task must make all
 * the calls.
 */
#include "stream/capture_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include "capture/capture_continuity.h"
#include "capture/combat_port_detector.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace stream {
namespace {

using capture::CapturedSegment;
using stream::FlowEntry;
using stream::MonotonicInstant;
using stream::MultiFlow;
using capture::SocketKey;

constexpr const char* kCaptureDispatcherLog = "stream::capture_dispatcher";

// Durations between instants count as zero when negative.
std::chrono::nanoseconds elapsed(MonotonicInstant later, MonotonicInstant earlier) {
    return later > earlier ? later - earlier : std::chrono::nanoseconds::zero();
}

// The cast truncates, so 3,999 ms counts as 3 and a limit of 4 s is reached only at 4,000 ms.
int64_t whole_seconds(MonotonicInstant later, MonotonicInstant earlier) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed(later, earlier)).count();
}

int64_t whole_ms(MonotonicInstant later, MonotonicInstant earlier) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(later, earlier)).count();
}

MonotonicInstant moved_later(MonotonicInstant instant, std::chrono::nanoseconds by, MonotonicInstant now) {
    int64_t ticks = 0;
    // Signed overflow would be undefined, so a sum that does not fit gives the present instant
    // instead.
    if (__builtin_add_overflow(instant.time_since_epoch().count(), by.count(), &ticks)) return now;
    return MonotonicInstant(std::chrono::nanoseconds(ticks));
}

void renew_wait_clock(stream::PacketAlignmenter& aligner, MonotonicInstant now) {
    // A clock that is not running stays unset, so that restoring a flow starts no new wait.
    if (aligner.wait_clock) aligner.wait_clock = now;
}

// The key's addresses and ports alone, whichever process owns it.
SocketKey address_of(const SocketKey& key) {
    // Blanking the first two fields makes rows that differ only there share one counter in
    // by_address_. The lookups in matches() build their keys in the same form and must change
    // together with this.
    return SocketKey{0, std::nullopt, key.local, key.local_port, key.remote, key.remote_port};
}

std::optional<stream::FlowRole> decoder_role(const stream::SocketFlow& flow) {
    if (!flow.decoder) return std::nullopt;
    return flow.decoder->role;
}

void reset_shared_ping(MultiFlow& table) {
    if (table.hooks.reset_ping_tracker) table.hooks.reset_ping_tracker();
}

// The restore of a paused flow: the time it was missing does not count
// against its probes, its decoder's progress or its gap waits.
void restore_flow(FlowEntry& entry, MonotonicInstant now) {
    stream::SocketFlow& flow = entry.flow;
    // The caller must have checked that absent_since is set.
    const auto absent_for = elapsed(now, *flow.absent_since);
    for (auto& [device, probe] : flow.probes) {
        // The probe keeps the age it had at the pause: created at 90 s, paused at 100 s and
        // restored at 130 s, it moves to 120 s and is again 10 s old.
        probe.created_at = moved_later(probe.created_at, absent_for, now);
        renew_wait_clock(probe.aligner, now);
    }
    if (flow.decoder) {
        // Unlike a probe's creation time, progress is not shifted but starts afresh, with its byte
        // count at zero.
        flow.decoder->last_progress = now;
        flow.decoder->bytes_since_progress = 0;
        renew_wait_clock(flow.decoder->server_aligner, now);
        renew_wait_clock(flow.decoder->client_aligner, now);
    }
    LOG_INFO(kCaptureDispatcherLog, "[FLOW_OWNERSHIP_RESTORED] socket={} absent_ms={} pending_packets={} pending_bytes={} dropped_bytes={}",
             stream::debug_form(entry.key), whole_ms(now, *flow.absent_since), flow.pending.size(),
             flow.pending.queued_bytes(), flow.pending.dropped_bytes());
    // Cleared last, because the shift and the log line above still read it.
    flow.absent_since.reset();
}

// The flow to make room with: unowned, never marked absent first, else the
// one absent longest; the first in table order among equals.
std::optional<size_t> eviction_candidate(const MultiFlow& table) {
    std::optional<size_t> oldest_absent;
    for (size_t i = 0; i < table.flows.size(); ++i) {
        const stream::SocketFlow& flow = table.flows[i].flow;
        if (flow.owned) continue;
        if (!flow.absent_since) return i;
        if (!oldest_absent || *flow.absent_since < *table.flows[*oldest_absent].flow.absent_since) oldest_absent = i;
    }
    // Empty when every flow is owned, which tells the caller to stop opening flows.
    return oldest_absent;
}

}  // namespace

// The socket table in table order, with lookups by key and by addresses, so
// that a refresh looks up only the flows and buffers it holds.
class OwnedSocketRows {
public:
    void assign(const std::vector<SocketKey>& rows) {
        order_.clear();
        by_key_.clear();
        by_address_.clear();
        for (const SocketKey& row : rows) add(row);
    }

    // A change whose `before` is not a known row is treated as a plain addition, or as nothing
    // when it has no `after`.
    void apply(const OwnedSocketChange& change) {
        if (!change.before) {
            if (change.after) add(*change.after);
            return;
        }
        const auto found = by_key_.find(*change.before);
        if (found == by_key_.end()) {
            if (change.after) add(*change.after);
            return;
        }
        const auto position = found->second;
        // The address count must be lowered while the row still holds its old key.
        forget_address(*position);
        by_key_.erase(found);
        // The old key has already left the index, so a change to an equal key is not mistaken for
        // a duplicate. If another row already has the new key, this row is dropped, which keeps
        // the keys unique.
        if (!change.after || by_key_.contains(*change.after)) {
            order_.erase(position);
            return;
        }
        *position = *change.after;
        // The row was rewritten where it stands and keeps its place in the order, which decides
        // who gets a flow first when room is short.
        by_key_.emplace(*position, position);
        ++by_address_[address_of(*position)];
    }

    bool contains(const SocketKey& key) const { return by_key_.contains(key); }
    // A row with the key's addresses and ports, of any process.
    bool has_address(const SocketKey& key) const { return by_address_.contains(address_of(key)); }
    // A row that the segment belongs to, in either direction.
    bool matches(const CapturedSegment& segment) const {
        const std::optional<uint32_t> src = segment.src_ip;
        const std::optional<uint32_t> dst = segment.dst_ip;
        if (!src || !dst) return false;
        // The first lookup takes the destination as the local end, for incoming segments; the
        // second takes the source, for outgoing ones.
        return by_address_.contains(SocketKey{0, std::nullopt, *dst, segment.dst_port, *src, segment.src_port}) ||
               by_address_.contains(SocketKey{0, std::nullopt, *src, segment.src_port, *dst, segment.dst_port});
    }
    const std::list<SocketKey>& in_order() const { return order_; }
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

private:
    void add(const SocketKey& key) {
        if (by_key_.contains(key)) return;
        order_.push_back(key);
        by_key_.emplace(key, std::prev(order_.end()));
        ++by_address_[address_of(key)];
    }

    void forget_address(const SocketKey& key) {
        const auto found = by_address_.find(address_of(key));
        // An entry exists only while its count is above zero, since has_address and matches test
        // mere presence. With two rows of different processes on the same addresses, removing one
        // leaves a count of 1 and the address still matches.
        if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
    }

    // by_key_ holds iterators into this list, which stay valid while other rows are added or
    // erased; a vector's would not.
    std::list<SocketKey> order_;
    std::unordered_map<SocketKey, std::list<SocketKey>::iterator, capture::SocketKeyHash> by_key_;
    std::unordered_map<SocketKey, uint32_t, capture::SocketKeyHash> by_address_;  // rows per address_of
};

CaptureDispatcher::CaptureDispatcher(MultiFlow table, DispatcherSources sources)
    : table_(std::move(table)), sources_(std::move(sources)), rows_(std::make_unique<OwnedSocketRows>()) {
    // Taking the starting generations here keeps the first wake-up from seeing a change and
    // dropping the table just passed in.
    if (sources_.merchant_generation) merchant_generation_ = sources_.merchant_generation();
    if (table_.port_detector) detector_generation_ = table_.port_detector->reset_generation();
}

// Defined here, where OwnedSocketRows is complete, as the unique_ptr member needs for deleting it.
CaptureDispatcher::~CaptureDispatcher() = default;
CaptureDispatcher::CaptureDispatcher(CaptureDispatcher&&) noexcept = default;
CaptureDispatcher& CaptureDispatcher::operator=(CaptureDispatcher&&) noexcept = default;

void CaptureDispatcher::wake(std::optional<CapturedSegment> segment) { wake_with(segment ? &*segment : nullptr); }

void CaptureDispatcher::wake_keeping(CapturedSegment& segment) { wake_with(&segment); }

void CaptureDispatcher::wake_with(CapturedSegment* segment) {
    const uint64_t merchant_generation = sources_.merchant_generation ? sources_.merchant_generation() : 0;
    if (merchant_generation != merchant_generation_) {
        merchant_generation_ = merchant_generation;
        reset_flows(table_);
    }
    if (table_.port_detector) {
        const uint64_t generation = table_.port_detector->reset_generation();
        if (generation != detector_generation_) {
            detector_generation_ = generation;
            reset_flows(table_);
            capture::reset_port_detector(*table_.port_detector);
            reset_shared_ping(table_);
            // Forgetting the last refresh makes one due in this same wake-up, so flows are
            // reopened at once. A changed merchant generation leaves the schedule alone, and its
            // flows return at the next due refresh.
            last_refresh_.reset();
        }
    }

    const MonotonicInstant now = sources_.now();
    std::vector<CapturedSegment> replay;
    if (!last_refresh_ || elapsed(now, *last_refresh_) >= kOwnershipRefreshPeriod) {
        // Set before the refresh runs, so a failed scan is also retried only after the usual
        // period.
        last_refresh_ = now;
        traffic_since_refresh_ = false;
        refresh_ownership(now, replay);
    } else if (segment) {
        traffic_since_refresh_ = true;
    }

    // While the merchant runtime holds the game connection, captured traffic
    // is its business.
    if (sources_.merchant_marker && sources_.merchant_marker() != 0) return;
    // This test has to come before the routing below, which may move the segment away. Replayed
    // segments do not count here.
    if (segment && sources_.routine_segment &&
        (segment->flags & (capture::kTcpSyn | capture::kTcpFin | capture::kTcpRst)) == 0 &&
        stream::on_owned_flow(table_, *segment)) {
        sources_.routine_segment();
    }
    // Buffered segments were captured earlier, so they go first to keep each stream in order.
    for (CapturedSegment& replayed : replay) stream::route_segment(table_, std::move(replayed), now);
    if (segment) stream::route_segment(table_, std::move(*segment), now);
}

void CaptureDispatcher::refresh_ownership(MonotonicInstant now, std::vector<CapturedSegment>& replay) {
    auto& flows = table_.flows;
    if (sources_.owned_socket_changes) {
        for (const OwnedSocketChange& change : sources_.owned_socket_changes()) rows_->apply(change);
    } else {
        auto scanned = sources_.owned_sockets ? sources_.owned_sockets() : Result<std::vector<SocketKey>>{};
        if (!scanned) {
            LOG_WARN(kCaptureDispatcherLog, "[FLOW_SNAPSHOT_ERROR] {} — keeping stream state, awaiting ownership", scanned.error());
            // A failed scan says nothing about single sockets, so all flows are paused rather than
            // dropped. Those already absent keep their earlier start, and the rows from the last
            // good scan stay as they were.
            for (FlowEntry& entry : flows) {
                entry.flow.owned = false;
                if (!entry.flow.absent_since) entry.flow.absent_since = now;
            }
            std::erase_if(flows, [now](const FlowEntry& entry) {
                return entry.flow.absent_since && whole_seconds(now, *entry.flow.absent_since) >= kFlowRetireSeconds;
            });
            expire_active_flow(table_, now);
            return;
        }
        rows_->assign(*scanned);
    }
    const OwnedSocketRows& rows = *rows_;

    // The index advances only past flows that are kept, because an erase moves the next flow into
    // the same slot. It also invalidates `entry` and `flow`, so logging comes first.
    for (size_t i = 0; i < flows.size();) {
        FlowEntry& entry = flows[i];
        stream::SocketFlow& flow = entry.flow;
        if (rows.contains(entry.key)) {
            if (flow.absent_since) restore_flow(entry, now);
            flow.owned = true;
            ++i;
            continue;
        }
        // The exact key is gone but its addresses are still listed, so another owner has them. The
        // old flow goes at once, without the absence period, and the walk over the rows below can
        // open a new one under the new key.
        if (rows.has_address(entry.key)) {
            LOG_INFO(kCaptureDispatcherLog, "[FLOW_RETIRED] socket={} reason=process-replaced", stream::debug_form(entry.key));
            flows.erase(flows.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        flow.owned = false;
        if (!flow.absent_since) {
            LOG_INFO(kCaptureDispatcherLog, "[FLOW_OWNERSHIP_PAUSED] socket={} owned_rows={} role={}", stream::debug_form(entry.key),
                     rows.size(), stream::debug_form(decoder_role(flow)));
            flow.absent_since = now;
        }
        // absent_since is set only on the first miss, so absence adds up over refreshes: at
        // 179,999 ms the flow stays, at 180,000 ms it is retired.
        if (whole_seconds(now, *flow.absent_since) >= kFlowRetireSeconds) {
            LOG_INFO(kCaptureDispatcherLog,
                     "[FLOW_RETIRED] socket={} reason=ownership-absent absent_ms={} pending_packets={} "
                     "pending_bytes={} dropped_bytes={}",
                     stream::debug_form(entry.key), whole_ms(now, *flow.absent_since), flow.pending.size(),
                     flow.pending.queued_bytes(), flow.pending.dropped_bytes());
            flows.erase(flows.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }

    // Runs after the retirements, so an active socket whose flow was just erased is given up in
    // the same refresh.
    expire_active_flow(table_, now);

    // Rows without a flow get one while there is room. Every row with a flow
    // is owned now, so this walk passes at most kMaxFlows of them before it
    // opens a flow or finds the table full of owned flows, which no later
    // row can change: the cost does not grow with the table's length.
    for (const SocketKey& row : rows.in_order()) {
        if (stream::find_flow(table_, row) != nullptr) continue;
        if (flows.size() >= stream::kMaxFlows) {
            const auto victim = eviction_candidate(table_);
            if (!victim) break;
            flows.erase(flows.begin() + static_cast<std::ptrdiff_t>(*victim));
        }
        // Every opened flow takes a new number, so a socket that is closed and opened again can be
        // told from its earlier flow.
        table_.epoch_counter += 1;
        LOG_INFO(kCaptureDispatcherLog, "[FLOW_OPEN] socket={}", stream::debug_form(row));
        FlowEntry& opened = flows.emplace_back();
        opened.key = row;
        opened.flow.epoch = table_.epoch_counter;
        opened.flow.owned = true;
    }

    if (table_.port_detector) {
        std::vector<SocketKey>& owned = owned_keys_;
        owned.clear();
        for (const FlowEntry& entry : flows) {
            // Paused flows are left out, so the detector is given only sockets found in the latest
            // table.
            if (entry.flow.owned) owned.push_back(entry.key);
        }
        publish_owned_sockets(*table_.port_detector, owned);
    }

    const int64_t wall_ms = sources_.wall_clock_ms ? sources_.wall_clock_ms() : common::unix_time_ms();
    auto take_into_replay = [&](stream::SegmentQueue& queue) {
        stream::TakenSegments taken = queue.take();
        if (taken.dropped_bytes > 0) capture::record_capture_loss(wall_ms, capture::kLossOwnedFlowBuffer, taken.dropped_bytes, 0.0);
        replay.insert(replay.end(), std::make_move_iterator(taken.segments.begin()),
                      std::make_move_iterator(taken.segments.end()));
    };
    for (FlowEntry& entry : flows) {
        if (entry.flow.owned) take_into_replay(entry.flow.pending);
    }
    std::erase_if(table_.unowned, [&](stream::UnownedEntry& buffer) {
        stream::SegmentQueue& queue = buffer.buffer.queue;
        // The front segment speaks for the whole queue, so a buffer must hold segments of a single
        // connection. This comes before the age test, so a buffer that has reached its limit is
        // still replayed if its socket is now listed.
        if (!rows.empty() && !queue.empty() && rows.matches(queue.segments().front())) {
            take_into_replay(queue);
            return true;
        }
        return whole_seconds(now, buffer.buffer.created_at) >= kUnownedBufferSeconds;
    });
    // Queues were appended one after another, so their segments must be merged by time; a stable
    // sort keeps the queue order within the same millisecond. Queues with times 10, 30 and 20, 30
    // give 10, 20, 30, 30, the first queue's 30 ahead of the second's.
    std::stable_sort(replay.begin(), replay.end(), [](const CapturedSegment& a, const CapturedSegment& b) {
        return a.captured_at_ms < b.captured_at_ms;
    });
}

MonotonicInstant CaptureDispatcher::next_wake() const {
    // Before the first refresh the wake-up is due immediately.
    if (!last_refresh_) return MonotonicInstant::min();
    const MonotonicInstant last = *last_refresh_;
    MonotonicInstant due = last + kOwnershipQuietRefresh;
    auto sooner = [&due](MonotonicInstant at) { due = std::min(due, at); };
    if (traffic_since_refresh_) sooner(last + kOwnershipRefreshPeriod);
    for (const FlowEntry& entry : table_.flows) {
        const auto& absent_since = entry.flow.absent_since;
        if (!absent_since) continue;
        sooner(*absent_since + std::chrono::seconds(kFlowRetireSeconds));
        if (table_.active == entry.key) sooner(*absent_since + std::chrono::seconds(kActiveFlowGraceSeconds));
    }
    for (const stream::UnownedEntry& buffer : table_.unowned) {
        sooner(buffer.buffer.created_at + std::chrono::seconds(kUnownedBufferSeconds));
    }
    // A wake-up inside the refresh period would not refresh, so earlier limits are raised to its
    // end. After a refresh at 100 s, a buffer created at 96.2 s expires at 100.2 s, but the
    // wake-up is due at 100.5 s.
    return std::max(due, last + kOwnershipRefreshPeriod);
}

void run_capture_dispatcher(capture::SegmentChannel& receiver, CaptureDispatcher& dispatcher) {
    for (;;) {
        const MonotonicInstant due = dispatcher.next_wake();
        const MonotonicInstant now = dispatcher.now();
        // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait that would spin until
        // the instant comes. An instant already past is handled first, so the minimum value from
        // next_wake is never subtracted from.
        const auto wait = due <= now ? std::chrono::milliseconds::zero()
                                     : std::min(std::chrono::ceil<std::chrono::milliseconds>(due - now),
                                                std::chrono::milliseconds(kOwnershipQuietRefresh));
        std::optional<CapturedSegment> segment = receiver.receive_for(wait);
        // Having no segment is not enough to stop, since a wait that ran out looks the same; the
        // dispatcher is then woken without one.
        if (!segment && receiver.closed() && receiver.size() == 0) return;
        dispatcher.wake(std::move(segment));
    }
}

// The dispatcher's socket rows are not touched, so a source that reports only changes can still
// have its flows rebuilt at the next refresh.
void reset_flows(MultiFlow& table) {
    table.flows.clear();
    table.unowned.clear();
    table.active.reset();
    if (table.port_detector) publish_owned_sockets(*table.port_detector, {});
}

void expire_active_flow(MultiFlow& table, MonotonicInstant now) {
    if (!table.active) return;
    if (const FlowEntry* entry = stream::find_flow(table, *table.active)) {
        const auto& absent_since = entry->flow.absent_since;
        // A flow that is present, or absent for less than the grace period, keeps its socket
        // active; a flow that was not found falls through to the reset.
        if (!absent_since || whole_seconds(now, *absent_since) < kActiveFlowGraceSeconds) return;
    }
    // With the active socket cleared, later calls return at the top, so the resets below happen
    // once per loss.
    table.active.reset();
    if (table.port_detector) capture::reset_port_detector(*table.port_detector);
    reset_shared_ping(table);
}

void publish_owned_sockets(capture::CombatPortDetector& detector, const std::vector<SocketKey>& sockets) {
    detector.replace_owned_sockets(sockets);
}

}  // namespace stream
