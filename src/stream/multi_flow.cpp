/*
 * Takes captured TCP segments one at a time, finds the socket each belongs to and turns the
 * server's bytes into decoded frames. An owned socket is probed per capture device until a probe
 * confirms a game stream; then it gets a decoder with the World or the Metadata role. The active
 * socket is tied to the World role, whose feeding also drives ping, replay and loss records, while
 * a Metadata decoder queues its segments so that a promotion can replay them. The flow table is
 * the shared state: roles, epochs and the active key must change together, so handovers go through
 * activate_flow. Segments of sockets that are not owned wait in bounded queues.
 */
#include "stream/multi_flow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "capture/capture_continuity.h"
#include "capture/combat_port_detector.h"
#include "common/clock.h"
#include "common/panic_hook.h"
#include "common/saturating.h"
#include "common/text_form.h"
#include "logging/logger.h"

namespace stream {
namespace {

constexpr const char* kMultiFlowLog = "stream::multi_flow";

}  // namespace

std::string debug_form(std::optional<FlowRole> role) {
    if (!role) return "None";
    switch (*role) {
        case FlowRole::World: return "Some(World)";
        case FlowRole::Metadata: return "Some(Metadata)";
        case FlowRole::Retired: return "Some(Retired)";
    }
    // Reached only by a value that is none of the enumerators.
    return "None";
}

// Keeps both limits by evicting from the front. With 262,000 bytes queued, a segment of 500 would
// make 262,500, over the limit of 262,144, so oldest segments go until it fits.
void SegmentQueue::push_segment(CapturedSegment segment) {
    segment.payload.own();
    const uint64_t length = segment.payload.size();
    // A segment larger than the whole limit is refused up front: evicting for it would empty the
    // queue and still not make room.
    if (length > kSegmentQueueMaxBytes) {
        dropped_bytes_ = common::saturating_add<uint64_t>(dropped_bytes_, length);
        return;
    }
    // Ends at the latest with an empty queue, because the length was checked above to fit on its
    // own.
    while (!segments_.empty() &&
           (segments_.size() >= kSegmentQueueMaxSegments || queued_bytes_ + length > kSegmentQueueMaxBytes)) {
        const uint64_t oldest = segments_.front().payload.size();
        segments_.pop_front();
        queued_bytes_ -= oldest;
        dropped_bytes_ = common::saturating_add<uint64_t>(dropped_bytes_, oldest);
    }
    queued_bytes_ += length;
    segments_.push_back(std::move(segment));
}

// Hands over the segments and the bytes lost since the last take, then starts both again from
// zero. A queue can be empty and still report a loss, when all it was given was too large, so the
// shortcut tests both.
TakenSegments SegmentQueue::take() {
    // Every ownership refresh takes the owned flows' queues, nearly always empty.
    if (segments_.empty() && dropped_bytes_ == 0) return {};
    TakenSegments taken;
    taken.segments.assign(std::make_move_iterator(segments_.begin()), std::make_move_iterator(segments_.end()));
    taken.dropped_bytes = dropped_bytes_;
    segments_.clear();
    queued_bytes_ = 0;
    dropped_bytes_ = 0;
    return taken;
}

FlowDecoder::FlowDecoder() = default;
FlowDecoder::~FlowDecoder() = default;
FlowDecoder::FlowDecoder(FlowDecoder&&) noexcept = default;
FlowDecoder& FlowDecoder::operator=(FlowDecoder&&) noexcept = default;

FlowDecoder open_decoder(std::optional<std::string> device, FlowRole role, MonotonicInstant now,
                         const DecodingHandles& handles) {
    FlowDecoder decoder;
    // Without a factory the context is a plain DecodeState, so feeding needs no null check for
    // that case.
    decoder.context = handles.new_context ? handles.new_context() : std::make_unique<DecodeState>();
    decoder.split = handles.split;
    decoder.bundle_still_arriving = handles.bundle_still_arriving;
    decoder.device = std::move(device);
    // The stall clock starts at opening; a fresh decoder gets the full recovery time before it can
    // count as stuck.
    decoder.last_progress = now;
    decoder.role = role;
    return decoder;
}

std::vector<CapturedSegment> take_standby_queue(FlowDecoder& decoder) {
    TakenSegments taken = decoder.standby_queue.take();
    if (taken.dropped_bytes > 0) {
        capture::record_capture_loss(common::unix_time_ms(), capture::kLossOwnedFlowBuffer, taken.dropped_bytes, 0.0);
    }
    // A member of a local is not moved implicitly on return; without the move the whole vector
    // would be copied.
    return std::move(taken.segments);
}

void feed_flow_direction(FlowDecoder& decoder, const SocketKey& key, const CapturedSegment& segment,
                         MonotonicInstant now, const FlowDecoderHooks& hooks) {
    // A retired decoder ignores its segments entirely, before any hook runs.
    if (decoder.role == FlowRole::Retired) return;
    const std::optional<SegmentDirection> direction = segment_direction(key, segment);
    if (!direction) return;
    const bool from_server = *direction == SegmentDirection::ServerToClient;
    const bool world = decoder.role == FlowRole::World;
    // A file write: done before the store's lock is taken, not under it.
    if (hooks.on_packet_line) hooks.on_packet_line(segment);
    // Held until the function returns, so the decoding below falls into the same batch as the
    // replay copy. Other roles pass null and take no batch.
    const common::WriteBatch store_batch(world ? hooks.store_mutex : nullptr);

    if (world) {
        if (hooks.on_ping) hooks.on_ping(segment, from_server);
        if (hooks.on_replay_segment) {
            hooks.on_replay_segment(segment, from_server ? kServerTcpDirection : kClientTcpDirection);
        }
    } else {
        // Kept instead of being reported: if this decoder is promoted, check_promotion feeds the
        // queue to a World decoder, and ping and replay see the segments then.
        decoder.standby_queue.push_segment(segment);
    }

    const ByteView payload(segment.payload);
    std::vector<AlignedChunk>& chunks = decoder.chunks;
    // Sequence number 0 is legal in TCP, so a segment counts as unordered only when its flags are
    // 0 too.
    if (segment.seq != 0 || segment.flags != 0) {
        align_segments(from_server ? decoder.server_aligner : decoder.client_aligner, segment.seq, payload, now,
                       chunks);
    } else {
        // Nothing to order by: the payload goes on as it is.
        chunks.clear();
        chunks.push_back(AlignedChunk{std::nullopt, false, {}, payload});
    }
    if (!from_server) return;  // the client's bytes only keep their aligner in step

    decoder.bytes_since_progress = common::saturating_add<uint64_t>(decoder.bytes_since_progress, payload.size());
    // A `now` at or before the last progress counts as no time passed, not as a negative span.
    const auto since_progress =
        now > decoder.last_progress ? now - decoder.last_progress : MonotonicInstant::duration{};
    // Both limits must be met: 30 whole seconds without progress and 8,192 server bytes in that
    // time. A quiet socket therefore never triggers recovery, however long it idles; 29,999 ms
    // still counts as 29 seconds.
    if (std::chrono::duration_cast<std::chrono::seconds>(since_progress).count() >= kStreamRecoverySeconds &&
        decoder.bytes_since_progress >= kStreamRecoveryMinBytes) {
        LOG_WARN(kMultiFlowLog, "[STREAM_RECOVERY] socket={} stalled={}ms", debug_form(key),
                 std::chrono::duration_cast<std::chrono::milliseconds>(since_progress).count());
        // The partial frame and the server's ordering state are dropped together, and the stall
        // count starts over. The client's aligner stays, as no frames are cut from its bytes.
        decoder.accumulator.clear();
        decoder.server_aligner = PacketAlignmenter{};
        decoder.last_progress = now;
        decoder.bytes_since_progress = 0;
        if (world) capture::record_capture_loss(common::unix_time_ms(), capture::kLossParserResync, 0, 0.0);
    }

    DecodeState& context = *decoder.context;
    // Decoding takes the capture time as its present, so queued or probed segments replayed later
    // keep the time they were captured at.
    context.replay_now = segment.captured_at_ms;
    for (const AlignedChunk& chunk : chunks) {
        if (chunk.gap) {
            LOG_WARN(kMultiFlowLog, "[SEQ_GAP] socket={} missing={}B waited={}ms", debug_form(key), chunk.gap->missing_bytes,
                     std::llround(chunk.gap->waited_ms));
            if (world) {
                capture::record_capture_loss(common::unix_time_ms(), capture::kLossTcpSequenceGap, chunk.gap->missing_bytes,
                                    chunk.gap->waited_ms);
            }
        }
        // The partial frame before a gap can never be completed.
        if (chunk.reset) decoder.accumulator.clear();
        // The splitter may raise this counter while the accumulator reports no progress; either
        // sign restarts the stall count.
        const uint64_t bundles_before = context.useful_frames;
        const bool progress = accumulate_stream(decoder.accumulator, chunk.bytes(), context, decoder.split, decoder.bundle_still_arriving, now);
        if (progress || context.useful_frames > bundles_before) {
            decoder.last_progress = now;
            decoder.bytes_since_progress = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// The flow table and the segment router.

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares names without regard to outer blanks and ASCII case: " Eth0" equals "eth0 ". Bytes
// outside A to Z must match exactly.
bool same_device(std::string_view a, std::string_view b) {
    a = trimmed(a);
    b = trimmed(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool looks_like_tls_or_http(ByteView payload) {
    // The mask accepts first bytes 0x14 to 0x17, the TLS record types from change cipher spec to
    // application data. The next two bytes are the record version, major 3 with minor 0 to 4.
    if (payload.size() >= 3 && (payload[0] & 0xFC) == 0x14 && payload[1] == 3 && payload[2] <= 4) return true;
    // This is how a response begins; requests start with a method, but only server bytes are
    // probed.
    static constexpr std::string_view kHttp = "HTTP/1.";
    return payload.size() >= kHttp.size() && std::equal(kHttp.begin(), kHttp.end(), payload.begin());
}

// The pointer is valid until the table's list of unowned buffers changes.
UnownedEntry* find_unowned(MultiFlow& table, const FlowKey& key) {
    for (auto& entry : table.unowned) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

// Searches twice so that an owned flow wins over an unowned one matching the same segment,
// whatever their order in the table. A match from the second pass ends up in that flow's pending
// queue.
FlowEntry* flow_of_segment(MultiFlow& table, const CapturedSegment& segment) {
    for (auto& entry : table.flows) {
        if (entry.flow.owned && segment_direction(entry.key, segment)) return &entry;
    }
    for (auto& entry : table.flows) {
        if (segment_direction(entry.key, segment)) return &entry;
    }
    return nullptr;
}

}  // namespace

// The same test as the first pass of flow_of_segment, so both agree on what is owned.
bool on_owned_flow(const MultiFlow& table, const CapturedSegment& segment) {
    for (const auto& entry : table.flows) {
        if (entry.flow.owned && segment_direction(entry.key, segment)) return true;
    }
    return false;
}

namespace {

void reset_ping(MultiFlow& table) {
    if (table.hooks.reset_ping_tracker) table.hooks.reset_ping_tracker();
}

// A SYN that is neither a retransmission nor the other half of the
// handshake already seen starts the socket over.
void check_tcp_restart(MultiFlow& table, FlowEntry& entry, const CapturedSegment& segment,
                       SegmentDirection direction) {
    SocketFlow& flow = entry.flow;
    const bool from_server = direction == SegmentDirection::ServerToClient;
    std::optional<LastSyn>& own = from_server ? flow.last_server_syn : flow.last_client_syn;
    const std::optional<LastSyn>& other = from_server ? flow.last_client_syn : flow.last_server_syn;
    // The same sequence number from the same side is a retransmission and must not throw away a
    // running decoder.
    if (own && own->seq == segment.seq) return;

    bool restart = true;
    if (!own && other) {
        const uint32_t one = 1;
        // Checks that the two halves fit, in whichever order they came. A client SYN with seq 1000
        // pairs with a server SYN that acknowledges 1001. The casts keep the sum in 32 bits, so
        // seq 4294967295 pairs with ack 0. With no SYN recorded on either side, the restart
        // stands.
        restart = (segment.flags & capture::kTcpAck) == 0 ? other->ack != static_cast<uint32_t>(segment.seq + one)
                                                 : static_cast<uint32_t>(other->seq + one) != segment.ack;
    }
    if (restart) {
        LOG_INFO(kMultiFlowLog, "[FLOW_TCP_RESTART] socket={} direction={} seq={}", debug_form(entry.key), from_server,
                 segment.seq);
        flow.decoder.reset();
        clear_probes(flow);
        flow.own_character_seen = false;
        flow.not_game_stream = false;
        flow.reprobe = false;
        // Both halves are forgotten, or the new connection's second SYN would be compared with the
        // old one's. `own` refers to one of these fields and is filled again at the end.
        flow.last_client_syn.reset();
        flow.last_server_syn.reset();
        // A restarted socket gets the highest epoch so far, which makes it count as newer when
        // roles are weighed.
        table.epoch_counter += 1;
        flow.epoch = table.epoch_counter;
        // The World role becomes vacant, so the next confirmed socket can take it without being
        // compared.
        if (table.active == entry.key) {
            table.active.reset();
            if (table.port_detector) capture::reset_port_detector(*table.port_detector);
            reset_ping(table);
        }
    }
    own = LastSyn{segment.seq, segment.ack};
}

// After every feed: a Metadata decoder takes over the World role once its
// socket has shown the own character and is the better candidate.
void check_promotion(MultiFlow& table, FlowEntry& entry, MonotonicInstant now) {
    SocketFlow& flow = entry.flow;
    // Runs a second time after a promotion: the replay may have shown the own character, which
    // must be noted on the flow. The role is World by then, so the loop ends there.
    while (flow.decoder) {
        FlowDecoder& decoder = *flow.decoder;
        if (decoder.context && decoder.context->own_entity_id > 0) flow.own_character_seen = true;
        if (decoder.role != FlowRole::Metadata) return;
        // With no active socket the decoder is promoted at once, own character or not.
        bool promote = !table.active;
        if (!promote && flow.own_character_seen) {
            const FlowEntry* active = find_flow(table, *table.active);
            // An active socket that has shown the character yields only to a newer one: epoch 7
            // replaces 5, but equal epochs change nothing.
            promote = active == nullptr || !active->flow.own_character_seen || flow.epoch > active->flow.epoch;
        }
        if (!promote) return;

        std::optional<std::string> device = decoder.device;
        // Taken before the old decoder is overwritten below, as the queue goes away with it.
        std::vector<CapturedSegment> standby = take_standby_queue(decoder);
        activate_flow(table, entry.key, device);
        // A new context decodes the queued segments from the start, now with the World role's
        // ping, replay and loss records. An exception here reaches route_segment, which drops the
        // flow's decoder.
        FlowDecoder world = open_decoder(device, FlowRole::World, now, table.handles);
        for (const CapturedSegment& queued : standby) {
            feed_flow_direction(world, entry.key, queued, now, table.decoder_hooks);
        }
        flow.decoder = std::move(world);
    }
}

void decide_role(MultiFlow& table, FlowEntry& entry, const CapturedSegment& segment, MonotonicInstant now) {
    SocketFlow& flow = entry.flow;
    // Taken out of the map, the probe outlives changes to it and can be put back unchanged.
    auto node = flow.probes.extract(segment.device);
    const bool known = table.hooks.own_character_known && table.hooks.own_character_known();
    const bool reprobe = flow.reprobe;
    if (!known && reprobe) {
        flow.probes.insert(std::move(node));  // keeps collecting until the name is known
        return;
    }
    flow.reprobe = false;
    // Taken from the main store, not from this stream; check_promotion can still set it later.
    flow.own_character_seen = known;

    FlowRole role = FlowRole::World;
    // A socket that is still the active one (its decoder was reset) is never
    // weighed against itself.
    if (table.active && !reprobe && *table.active != entry.key) {
        if (!known) {
            role = FlowRole::Metadata;
        } else {
            const FlowEntry* active = find_flow(table, *table.active);
            if (active && active->flow.own_character_seen && flow.epoch <= active->flow.epoch) {
                role = FlowRole::Metadata;
            }
        }
    }
    // Done before the probed segments are fed, so the store already names this flow when they are
    // decoded into it.
    if (role == FlowRole::World) activate_flow(table, entry.key, segment.device);

    FlowDecoder decoder = open_decoder(segment.device, role, now, table.handles);
    if (reprobe) decoder.context->wait_for_own_character = true;
    for (const CapturedSegment& probed : take_probe_ring(std::move(node.mapped()))) {
        feed_flow_direction(decoder, entry.key, probed, now, table.decoder_hooks);
    }
    clear_probes(flow);
    // Stored only after the probed segments went through; if one throws, the flow is left without
    // this decoder.
    flow.decoder = std::move(decoder);
    check_promotion(table, entry, now);
}

void probe_segment(MultiFlow& table, FlowEntry& entry, const CapturedSegment& segment, MonotonicInstant now) {
    SocketFlow& flow = entry.flow;
    if (looks_like_tls_or_http(segment.payload)) {
        // Stays set until a SYN restarts the socket; until then route_owned drops the payload.
        flow.not_game_stream = true;
        clear_probes(flow);
        return;
    }
    // Goes before the lookup, so an outdated probe is replaced rather than continued and frees its
    // place under the limit.
    expire_probes(flow, now);
    StreamProbe* probe = nullptr;
    if (auto found = flow.probes.find(segment.device); found != flow.probes.end()) {
        probe = &found->second;
    } else if (flow.probes.size() < kMaxProbesPerFlow) {
        probe = &open_probe(flow.probes, segment.device, now, table.handles, table.probe_hooks);
    } else {
        // With four devices already probing, a segment from a fifth is dropped.
        return;
    }
    switch (probe_stream(*probe, segment, now)) {
        // The probe is given up, but the flow is not: the next server segment from this device
        // opens a new one.
        case ProbeVerdict::Full: flow.probes.erase(segment.device); return;
        case ProbeVerdict::NotYet: return;
        case ProbeVerdict::Confirmed: decide_role(table, entry, segment, now); return;
    }
}

// Steps of an owned flow once the segment's direction is known; failures
// from decoding pass through to the caller.
void route_owned(MultiFlow& table, FlowEntry& entry, CapturedSegment& segment, SegmentDirection direction,
                 MonotonicInstant now) {
    SocketFlow& flow = entry.flow;
    if (segment.flags & capture::kTcpSyn) {
        check_tcp_restart(table, entry, segment, direction);
        // Written before the sequence number is changed, so the line shows the number as captured.
        if (table.decoder_hooks.on_packet_line) table.decoder_hooks.on_packet_line(segment);
        segment.seq += 1;  // the SYN occupies one sequence number
    }
    // Bare acknowledgements and handshake segments without data end here.
    if (segment.payload.empty() || flow.not_game_stream) return;

    bool active_owned = false;
    // Looks only at other sockets: true when one of them is active and still owned.
    if (table.active && *table.active != entry.key) {
        if (const FlowEntry* active = find_flow(table, *table.active)) active_owned = active->flow.owned;
    }
    // A retired socket may come back only while no other owned socket is active.
    if (flow.reprobe && active_owned) {
        clear_probes(flow);
        return;
    }

    if (flow.decoder) {
        if (flow.decoder->role == FlowRole::Retired) {
            if (active_owned) return;
            // The active socket is gone, so this one starts over. The flag makes decide_role hold
            // the probe back until the own character's name is known, and the segment goes on to
            // the probes below.
            flow.decoder.reset();
            clear_probes(flow);
            flow.own_character_seen = false;
            flow.reprobe = true;
        } else {
            if (flow.decoder->role == FlowRole::World && !table.active) {
                activate_flow(table, entry.key, segment.device);
            }
            feed_flow_direction(*flow.decoder, entry.key, segment, now, table.decoder_hooks);
            check_promotion(table, entry, now);
            return;
        }
    }
    // Client segments before confirmation are dropped, since a stream is recognized by what the
    // server sends.
    if (direction != SegmentDirection::ServerToClient) return;
    probe_segment(table, entry, segment, now);
}

}  // namespace

FlowEntry* find_flow(MultiFlow& table, const SocketKey& key) {
    for (auto& entry : table.flows) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

void route_segment(MultiFlow& table, CapturedSegment&& segment, MonotonicInstant now) {
    if (table.port_detector && table.port_detector->has_manual_device()) {
        if (const std::optional<std::string> manual = table.port_detector->manual_device()) {
            // With a device chosen by hand, a segment that names no device is dropped as well.
            if (!segment.device || !same_device(*segment.device, *manual)) return;
        }
    }

    FlowEntry* entry = flow_of_segment(table, segment);
    if (entry == nullptr) {
        // Built before the segment is moved into a queue, as the key is read from it.
        FlowKey key = flow_key_of(segment);
        if (UnownedEntry* buffer = find_unowned(table, key)) {
            buffer->buffer.queue.push_segment(std::move(segment));
        } else if (table.unowned.size() < kMaxUnownedBuffers) {
            UnownedEntry& created = table.unowned.emplace_back(UnownedEntry{std::move(key), UnownedBuffer{now, {}}});
            created.buffer.queue.push_segment(std::move(segment));
        }
        return;
    }
    SocketFlow& flow = entry->flow;
    if (!flow.owned) {
        flow.pending.push_segment(std::move(segment));
        return;
    }

    const SocketKey& key = entry->key;
    // The comparison also keeps the unsigned subtraction below from wrapping.
    if (key.start && *key.start >= kFiletimeUnixEpoch) {
        // The owning process started after this segment was captured.
        const auto started_ms = static_cast<int64_t>((*key.start - kFiletimeUnixEpoch) / 10'000);
        if (segment.captured_at_ms < started_ms) return;
    }
    const std::optional<SegmentDirection> direction = segment_direction(key, segment);
    if (!direction) return;

    try {
        route_owned(table, *entry, segment, *direction, now);
    } catch (...) {
        LOG_ERROR(kMultiFlowLog, "[PARSE_PANIC] socket={} resetting this decoder only", debug_form(key));
        common::report_exception(std::current_exception());
        // The active key is left in place, so once probing confirms this socket again, decide_role
        // gives it the World role without weighing it against itself.
        flow.decoder.reset();
        clear_probes(flow);
        if (table.active == key) capture::record_parse_panic_loss();
    }
}

void activate_flow(MultiFlow& table, const SocketKey& key, std::optional<std::string> device) {
    // Confirming the active socket again leaves the ping tracker and the recorded flow untouched.
    if (table.active == key) return;
    for (auto& entry : table.flows) {
        if (entry.key == key || !entry.flow.decoder || entry.flow.decoder->role != FlowRole::World) continue;
        // Retires whichever other decoder holds the World role. The new socket's own decoder is
        // not touched here; the callers install it.
        entry.flow.decoder->role = FlowRole::Retired;
        entry.flow.decoder->standby_queue.take();
    }
    // The server's end comes first, so the key describes the server-to-client direction.
    const FlowKey flow{capture::format_ipv4(key.remote), capture::format_ipv4(key.local), key.remote_port, key.local_port,
                       std::move(device)};
    LOG_INFO(kMultiFlowLog, "[FLOW_HANDOVER] {} -> {}", debug_form(table.active), debug_form(key));
    clone_flow_identity(table, flow);
    if (table.port_detector) {
        confirm_flow(*table.port_detector, flow);
        note_flow_process(*table.port_detector, key);
    }
    reset_ping(table);
    // Set last, because the log line above still needs the previous socket.
    table.active = key;
}

void expire_probes(SocketFlow& flow, MonotonicInstant now) {
    std::erase_if(flow.probes, [now](const auto& entry) {
        const MonotonicInstant created = entry.second.created_at;
        // A probe dated after `now` is kept. Whole seconds count: at 9,999 ms it stays, at 10,000
        // ms it goes.
        return now >= created &&
               std::chrono::duration_cast<std::chrono::seconds>(now - created).count() >= kProbeLifetimeSeconds;
    });
}

void clear_probes(SocketFlow& flow) { flow.probes.clear(); }

void clone_flow_identity(MultiFlow& table, const FlowKey& flow) {
    if (table.hooks.clone_flow_identity) table.hooks.clone_flow_identity(flow);
}

}  // namespace stream
