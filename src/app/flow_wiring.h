#pragma once
// The one place where the byte streams meet the stages above them: a flow
// table whose decoding contexts are the game's frame processors on the
// store, whose hooks reach the ping tracker, the replay ring, the store's
// flow identity and the packet recorder, and the live sources of socket
// ownership. The program and meterctl both build their flow tables here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "stream/capture_dispatcher.h"

namespace capture {
class PingTracker;
}
namespace store {
struct StoreLock;
struct NpcNameTable;
}  // namespace store
namespace i18n {
struct NameTables;
}

namespace app {

// Reading the game's TCP tables makes the kernel walk every socket it holds,
// whatever the game owns. Sockets open and close with packets on the wire, so
// while the capture has seen none since the last read that answer stands;
// a quiet change (a packet the filter skipped) still shows within
// kOwnershipQuietReread.
// The dispatcher refreshes that often without traffic, so the gate reads
// on each of those refreshes (both take the dispatcher's instant).
inline constexpr std::chrono::milliseconds kOwnershipQuietReread = stream::kOwnershipQuietRefresh;

class OwnershipReadGate {
public:
    bool due(uint64_t traffic, stream::MonotonicInstant now) const {
        return !last_traffic_ || traffic != *last_traffic_ || now - last_read_ >= kOwnershipQuietReread;
    }
    void read(uint64_t traffic, stream::MonotonicInstant now) {
        last_traffic_ = traffic;
        last_read_ = now;
    }
    void forget() { last_traffic_.reset(); }

private:
    std::optional<uint64_t> last_traffic_;
    stream::MonotonicInstant last_read_{};
};

// find_game_processes + scan_game_tcp_connections in ownership mode, the
// steady and system clocks, the merchant runtime's marker and revision.
// With `traffic` (a count that moves with every captured segment) the
// tables are read again only through an OwnershipReadGate, on the segments
// other than the dispatcher's routine ones (owned flows, no SYN, FIN or RST).
stream::DispatcherSources live_dispatcher_sources(std::function<uint64_t()> traffic = {});

// What every decoding context of the dispatcher is built on.
struct DispatcherInputs {
    std::shared_ptr<store::StoreLock> store;
    std::shared_ptr<i18n::NameTables> language_tables;
    std::shared_ptr<store::NpcNameTable> npc_names;
    std::shared_ptr<capture::CombatPortDetector> port_detector;
    std::shared_ptr<capture::PingTracker> ping;
    std::unordered_set<uint32_t> dot_skill_ids;
};

// The game's frame stage for the streams: contexts on the main store (each
// with its own copy of the skill ids), probe contexts on fresh private
// stores, the frame splitter and the bundle arrival check.
stream::DecodingHandles game_decoding_handles(const DispatcherInputs& inputs);

// A flow table on the inputs with every hook wired: the shared ping tracker,
// replay recording and flow identity on the main store, the raw packet
// recorder, probes on fresh private stores with their own ping trackers.
// `split` replaces the game's frame splitter (tests script it).
stream::MultiFlow new_flow_table(const DispatcherInputs& inputs, stream::FrameSplitter split = {});

// The task as the start-up step spawns it: live sources, the game's splitter.
void run_capture_dispatcher(std::shared_ptr<capture::SegmentChannel> receiver, DispatcherInputs inputs);

}  // namespace app
