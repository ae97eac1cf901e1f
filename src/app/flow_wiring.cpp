/*
 * Connects the capture dispatcher to the game's decoding, the store, the ping tracker and the
 * merchant session. The dispatcher learns which connections the game owns from a list that is
 * cached while only routine segments arrive. Decoding contexts are stream processors: regular ones
 * share the main store, probes get private ones. The flow table joins these with the hooks, and
 * the task runs it on the calling thread, with change listeners registered around the loop.
 */
#include "app/flow_wiring.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "i18n/lookup.h"
#include "logging/packet_recorder.h"
#include "merchant/merchant_runtime.h"
#include "platform/process_ports.h"
#include "platform/window_detector.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "store/identities.h"

namespace app {

using capture::CapturedSegment;
using capture::PingTracker;
using capture::SocketKey;
using stream::MonotonicInstant;

namespace {

// Finds the game's processes first and then scans the TCP connections of those ids. A failed scan
// is passed on as an error, so the caller can tell it from a game that has no connections and gets
// an empty list.
Result<std::vector<SocketKey>> read_owned_sockets() {
    const std::vector<uint32_t> ids = platform::find_game_processes(false);
    auto rows = platform::scan_game_tcp_connections(ids, true);
    if (!rows) return fail(rows.error());
    std::vector<SocketKey> keys;
    keys.reserve(rows->size());
    for (const auto& row : *rows) {
        keys.push_back(
            SocketKey{row.pid, row.process_started, row.local_ip, row.local_port, row.remote_ip, row.remote_port});
    }
    return keys;
}

}  // namespace

stream::DispatcherSources live_dispatcher_sources(std::function<uint64_t()> traffic) {
    stream::DispatcherSources sources;
    // Only the dispatcher's thread calls the sources. The gate takes the
    // instant of the wake-up that refreshes, so the dispatcher's quiet
    // refresh, due 5 s after the last one, finds the read due as well.
    auto wake_instant = std::make_shared<stream::MonotonicInstant>(std::chrono::steady_clock::now());
    // Without a traffic count there is nothing to judge staleness by, so every call reads the
    // tables.
    if (!traffic) {
        sources.owned_sockets = read_owned_sockets;
    } else {
        struct Cache {
            OwnershipReadGate gate;
            std::vector<SocketKey> keys;
            // Segments counted in `traffic` that can change nothing read.
            uint64_t routine = 0;
        };
        // Shared by the two closures below: one counts routine segments, the other subtracts them.
        // They carry no lock, which holds only as long as both run on the dispatcher's thread.
        auto cache = std::make_shared<Cache>();
        // A fight's traffic is routine segments of the game's flows: the
        // tables (a walk of the kernel's whole TCP table and of every
        // process) are read again for the rest only, or after the quiet
        // period. A new connection's segments belong to no owned flow.
        sources.routine_segment = [cache] { ++cache->routine; };
        sources.owned_sockets = [traffic = std::move(traffic), cache, wake_instant]() -> Result<std::vector<SocketKey>> {
            // Only segments that could change ownership remain. With 120 segments counted and 100
            // of them routine this gives 20; after 50 more routine ones it is 170 - 150, still 20,
            // and the cached keys stand. A single other segment makes it 21 and forces a read.
            const uint64_t seen = traffic() - cache->routine;
            const auto now = *wake_instant;
            // The gate is due until a first read has been noted, so the initially empty key list
            // is never returned as an answer.
            if (!cache->gate.due(seen, now)) return cache->keys;
            auto keys = read_owned_sockets();
            if (!keys) {
                // After a failure the gate is due again whatever the count says, so the next call
                // retries instead of answering with keys from an earlier read.
                cache->gate.forget();
                return keys;
            }
            // Noted with the count taken before the scan: if a segment that is not routine was
            // counted while the scan ran, the next count differs and the tables are read again.
            cache->gate.read(seen, now);
            cache->keys = *keys;
            return keys;
        };
    }
    // Besides answering, this stores the instant that owned_sockets compares with the last read,
    // so the dispatcher's clock call must come before the ownership call of the same wake-up. A
    // clock read inside owned_sockets could differ slightly and miss the quiet period.
    sources.now = [wake_instant] { return *wake_instant = std::chrono::steady_clock::now(); };
    sources.wall_clock_ms = [] { return common::unix_time_ms(); };
    sources.merchant_marker = [] { return merchant::current_merchant_session.load(std::memory_order_acquire); };
    sources.merchant_generation = [] {
        return merchant::merchant_session_revision.load(std::memory_order_acquire);
    };
    return sources;
}

stream::DecodingHandles game_decoding_handles(const DispatcherInputs& inputs) {
    std::shared_ptr<i18n::SkillNameTable> skills;
    if (inputs.language_tables) skills = inputs.language_tables->skill_names;
    // Captures everything by value, so contexts can still be created after `inputs` is gone. The
    // skill and name tables are shared between contexts, and the skill table is null when there
    // are no language tables.
    auto processor_on = [skills, names = inputs.npc_names,
                         dots = inputs.dot_skill_ids](store::StoreHandle store) -> std::unique_ptr<stream::DecodeState> {
        auto processor = protocol::create_stream_processor(std::move(store), skills, names);
        processor->dot_skill_ids = dots;
        return processor;
    };
    stream::DecodingHandles handles;
    handles.new_context = [processor_on, store = inputs.store] { return processor_on(store); };
    // A new store is made at each call, so what a probe decodes stays apart from the main store
    // and from other probes.
    handles.new_probe_context = [processor_on] { return processor_on(store::new_data_storage()); };
    handles.split = [](stream::DecodeState& state, common::ByteView bytes) {
        // The cast is unchecked. It relies on both factories above building their contexts through
        // create_stream_processor; a state of another type must not reach this splitter.
        return protocol::split_frames(static_cast<protocol::StreamProcessor&>(state), bytes);
    };
    handles.bundle_still_arriving = [](common::ByteView buffer) { return protocol::bundle_still_arriving(buffer); };
    return handles;
}

stream::MultiFlow new_flow_table(const DispatcherInputs& inputs, stream::FrameSplitter split) {
    stream::MultiFlow table;
    table.handles = game_decoding_handles(inputs);
    // An empty function keeps the game's splitter; the other handles stay the game's either way.
    if (split) table.handles.split = std::move(split);
    table.port_detector = inputs.port_detector;

    const store::StoreHandle store = inputs.store;
    const std::shared_ptr<PingTracker> ping = inputs.ping;
    if (ping) {
        table.decoder_hooks.on_ping = [ping](const CapturedSegment& segment, bool inbound) {
            observe_ping_packet(*ping, segment, inbound);
        };
        table.hooks.reset_ping_tracker = [ping] { reset_ping_tracker(*ping); };
    }
    if (store) {
        // A raw pointer into the store. The replay hook set next to it captures the shared store,
        // which keeps the mutex alive as long as these hooks exist.
        table.decoder_hooks.store_mutex = &store->mutex;
        table.decoder_hooks.on_replay_segment = [store](const CapturedSegment& segment, std::string_view direction) {
            // The replay recorder is part of the store's data, so the hook takes the store's mutex
            // itself around the write.
            std::unique_lock lock(store->mutex);
            replay::record_replay_segment(store->data.replay_recorder, segment,
                                          direction == stream::kServerTcpDirection ? replay::FrameDirection::ServerTcp
                                                                                   : replay::FrameDirection::ClientTcp);
        };
        table.hooks.own_character_known = [store] { return store::own_character_name_copy(*store).has_value(); };
        table.hooks.clone_flow_identity = [store](const capture::FlowKey& flow) {
            store::set_game_flow(*store, store::GameFlow{flow.src_ip, flow.dst_ip, flow.src_port, flow.dst_port});
        };
    }
    table.decoder_hooks.on_packet_line = [](const CapturedSegment& segment) {
        logging::record_packet_line(segment.src_port, segment.payload);
    };

    // Each call makes one tracker owned jointly by the two closures: the first feeds it segments,
    // all as inbound, and the second tells whether it holds an echo round trip at the given
    // instant.
    table.probe_hooks.new_ping_tracker = [] {
        auto tracker = std::make_shared<PingTracker>();
        return stream::ProbePing{
            [tracker](const CapturedSegment& segment) { observe_ping_packet(*tracker, segment, true); },
            [tracker](MonotonicInstant now) { return tracker->last_echo_rtt(now).has_value(); }};
    };
    return table;
}

void run_capture_dispatcher(std::shared_ptr<capture::SegmentChannel> receiver, DispatcherInputs inputs) {
    stream::CaptureDispatcher dispatcher(new_flow_table(inputs),
                                         live_dispatcher_sources([receiver] { return receiver->offered(); }));
    // A reset of automatic detection and a change of the merchant session
    // are acted on at once, not at the next segment or quiet refresh.
    auto nudge = [weak = std::weak_ptr<capture::SegmentChannel>(receiver)] {
        // The weak pointer keeps a registered listener from prolonging the channel's life; once
        // the channel is gone a nudge does nothing.
        if (auto channel = weak.lock()) channel->nudge();
    };
    uint64_t listener = 0;
    if (inputs.port_detector) listener = inputs.port_detector->add_change_listener(nudge);
    merchant::set_merchant_session_listener(nudge);
    // Blocks until the dispatcher loop ends. Both listeners are withdrawn only after that, so
    // changes can wake the loop for its whole run and no nudge stays registered afterwards.
    stream::run_capture_dispatcher(*receiver, dispatcher);
    merchant::set_merchant_session_listener({});
    if (inputs.port_detector) inputs.port_detector->remove_change_listener(listener);
}

}  // namespace app
