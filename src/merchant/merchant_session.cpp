/*
 * Holds one conversation with a merchant helper. A detached reader thread fills the incoming
 * queue, the calling thread takes one message at a time from it, and a detached writer thread
 * sends the commands queued in return. A session starts when its begin message matches a live
 * connection of the game process; from then on its frames go through checks to the ping tracker,
 * the replay recorder and the decoder. Between messages the run keeps the helper informed of the
 * character scope and sends "stop" when the feature is turned off. However the loop ends, the
 * session marker is cleared.
 */
#include "merchant/merchant_session.h"

#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "capture/capture_continuity.h"
#include "capture/combat_port_detector.h"
#include "common/thread_name.h"
#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "merchant/helper_protocol.h"
#include "merchant/merchant_runtime.h"
#include "merchant/runtime_state.h"
#include "platform/window_detector.h"

namespace merchant {

namespace {

using Clock = std::chrono::steady_clock;

int64_t wall_ms() { return std::max<int64_t>(common::unix_time_ms(), 0); }

// Both the range and the last two digits must fit: 1101 and 1150 pass, while 1100 (digits 00) and
// 1151 do not.
bool global_server(uint32_t id) {
    const uint32_t low = id % 100;
    return low >= 1 && low <= 50 && ((id >= 1100 && id <= 1599) || (id >= 2100 && id <= 2599));
}

std::string ip_text(uint32_t address) { return capture::format_ipv4(address); }

// What is known between an accepted begin message and the end of that session. The last sequence
// starts at 0, so frame 1 is the first that follows without a gap.
struct ActiveSession {
    BeginRecord begin;
    std::unique_ptr<stream::DecodeState> decoder;
    uint64_t last_sequence = 0;
    int64_t begun_at = 0;
    // The scope as last queued for the helper. Signals are taken only while it is present.
    std::optional<std::string> last_scope;
    bool scope_sent = false;
    Clock::time_point last_scope_sent;
    // Set by the helper's StockDone message; until then the merchant view is not asked whether the
    // stock is complete.
    bool stock_reported = false;
};

// Handles the messages of one run on the calling thread, so its own fields need no lock. It holds
// the inputs by reference, and they must outlive it.
class SessionRun {
public:
    SessionRun(uint32_t game_pid, const SessionInputs& inputs, std::shared_ptr<OutgoingQueue> outgoing)
        : game_pid_(game_pid), inputs_(inputs), outgoing_(std::move(outgoing)) {}

    // False when the run must end.
    bool step(IncomingQueue& incoming);
    void finish();

private:
    bool send(const nlohmann::json& command) { return send_helper_command(*outgoing_, command); }
    void loss(std::string_view reason) {
        if (inputs_.record_loss) {
            inputs_.record_loss(reason);
        } else {
            capture::record_capture_loss(wall_ms(), std::string(reason), 0, 0.0);
        }
    }
    // Without a callback the feature counts as on.
    bool enabled() const { return !inputs_.enabled || inputs_.enabled(); }
    std::unique_ptr<stream::DecodeState> fresh_decoder() const {
        return inputs_.decoding.new_context ? inputs_.decoding.new_context() : std::make_unique<stream::DecodeState>();
    }
    // Sends "stop" once when the feature is off; false when it could not be
    // queued.
    bool stop_check() {
        // True also means there was nothing to send. The flag is set even when queueing failed,
        // because the caller then ends the run.
        if (enabled() || stopped_) return true;
        const bool queued = send(stop_command());
        stopped_ = true;
        return queued;
    }

    bool scope_step();
    bool handle(const std::vector<uint8_t>& body, bool& dropped_frame);
    bool on_begin(std::string_view json);
    void on_frame(std::span<const uint8_t> body, bool& dropped);
    bool on_status(std::string_view json);
    void on_endpoint_request();
    void on_signal(std::span<const uint8_t> body);

    const uint32_t game_pid_;
    const SessionInputs& inputs_;
    std::shared_ptr<OutgoingQueue> outgoing_;
    std::optional<ActiveSession> session_;
    // Outlives the session itself: a begin message must carry a higher number, so one accepted
    // number cannot be accepted again in this run.
    uint64_t last_session_number_ = 0;
    // Not cleared again within a run. Once set, the helper gets no further arm or endpoint
    // commands, even if the feature is turned back on.
    bool stopped_ = false;
    // Remote address and port pairs already sent to the helper. A begin message may name one of
    // them as its server.
    std::set<std::pair<uint32_t, uint16_t>> announced_;
};

bool SessionRun::step(IncomingQueue& incoming) {
    std::vector<uint8_t> body;
    // The wait ends after 250 ms without a message, so the scope and the on/off switch are still
    // looked at while the helper is silent.
    const auto outcome = incoming.receive(body, Clock::now() + std::chrono::milliseconds(250));
    if (outcome == IncomingQueue::Outcome::Closed) return false;
    if (session_ && !scope_step()) return false;
    if (!enabled() && !stopped_) {
        if (!send(stop_command())) return false;
        stopped_ = true;
    }
    if (outcome != IncomingQueue::Outcome::Value) return true;
    bool dropped_frame = false;
    if (!handle(body, dropped_frame)) return false;
    // The switch may have changed while the message was handled. After a dropped frame this second
    // look is left to the next step.
    if (!dropped_frame && !enabled() && !stopped_) {
        send(stop_command());
        stopped_ = true;
    }
    return true;
}

// Queues the scope at once when it changed and otherwise about once a second. False means a
// command could not be queued, which ends the run.
bool SessionRun::scope_step() {
    const int64_t now = wall_ms();
    const int64_t offset = inputs_.clock_offset_ms ? inputs_.clock_offset_ms() : 0;
    std::optional<std::string> scope;
    std::optional<std::array<uint32_t, 3>> categories;
    if (inputs_.store) {
        {
            std::shared_lock lock(inputs_.store->mutex);
            // The session's start is the lower limit, so a character identified before this
            // connection began does not count as its scope.
            scope = character_scope(*inputs_.store, session_->begun_at);
        }
        // Without a scope the categories stay absent too. Each lock covers just its own read and
        // is released before anything is queued or the merchant view is asked.
        if (scope) {
            std::shared_lock lock(inputs_.store->mutex);
            categories = merchant_categories(inputs_.store->data.local_server_id);
        }
    }
    // The first call sends even when there is no scope yet, because an absent scope equals the
    // initial last scope and would not count as a change.
    const bool changed = !session_->scope_sent || scope != session_->last_scope;
    if (!changed && Clock::now() - session_->last_scope_sent < std::chrono::seconds(1)) return true;
    if (!stop_check()) return false;
    if (!send(scope_command(session_->begin.session, scope, categories, now + offset))) return false;
    session_->last_scope = scope;
    session_->scope_sent = true;
    session_->last_scope_sent = Clock::now();
    if (!session_->stock_reported || !inputs_.merchant_view) return true;
    const int64_t view_now = now + (inputs_.clock_offset_ms ? inputs_.clock_offset_ms() : 0);
    const auto view = inputs_.merchant_view(view_now);
    // Asking for the present state first keeps the log line and the change to "ready" to one per
    // transition, although this point is reached again with later scope commands.
    if (view && view->stock_complete && merchant_runtime_state() != "ready") {
        LOG_INFO(kRuntimeTarget,
                 "[MERCHANT_STOCK] session={} frames={} offers={} skins_known={} pets_known={} complete=true",
                 session_->begin.session, session_->last_sequence, view->offers, view->skins_known, view->pets_known);
        set_merchant_runtime_state("ready");
    }
    return true;
}

bool SessionRun::handle(const std::vector<uint8_t>& body, bool& dropped_frame) {
    switch (check_body(body)) {
        case BodyVerdict::EndSession: return false;
        case BodyVerdict::Ignore: return true;
        case BodyVerdict::Handle: break;
    }
    const std::span<const uint8_t> bytes(body);
    // Byte 0 is the message kind and the text follows it. This counts on a body of at least one
    // byte, since size() - 1 would wrap at 0; the fixed offsets below likewise count on the length
    // that belongs to the kind.
    const std::string_view text(reinterpret_cast<const char*>(body.data()) + 1, body.size() - 1);
    switch (static_cast<HelperKind>(body[0])) {
        case HelperKind::Begin: return on_begin(text);
        case HelperKind::ServerFrame: on_frame(bytes, dropped_frame); return true;
        case HelperKind::SessionEnd: {
            const uint64_t number = read_u64_le(bytes.subspan(1));
            // An end message for another session is ignored, so a late one cannot close the
            // session that followed.
            if (!session_ || session_->begin.session != number) return true;
            // The helper states the last sequence it sent. If it says 44 and the last one seen
            // here was 41, frames are missing at the tail, which no later frame would reveal.
            if (read_u64_le(bytes.subspan(9)) != session_->last_sequence) loss(capture::kLossFrameBufferOverflow);
            session_.reset();
            set_current_merchant_session(0);
            set_merchant_runtime_state("waiting-login");
            return true;
        }
        case HelperKind::StockDone:
            if (session_ && session_->begin.session == read_u64_le(bytes.subspan(1))) session_->stock_reported = true;
            return true;
        case HelperKind::Status: return on_status(text);
        case HelperKind::EndpointRequest: on_endpoint_request(); return true;
        case HelperKind::Signal: on_signal(bytes); return true;
    }
    return true;
}

// Decides in two stages whether the reported connection belongs to the game: the server end must
// be an expected one, then the connection must be found among the live ones. An unreadable message
// ends the run. A refused one is answered, leaves a running session in place and lets the run go
// on.
bool SessionRun::on_begin(std::string_view json) {
    const auto begin = parse_begin(json);
    if (!begin) return false;
    bool owned = begin->session > last_session_number_ && begin->game_pid == game_pid_;
    if (owned) {
        const bool loopback = (begin->remote_ip >> 24) == 127 || begin->remote_ip == begin->local_ip;
        owned = begin->remote_port == kGameServerPort || announced_.contains({begin->remote_ip, begin->remote_port}) ||
                (begin->crypto && loopback);
    }
    if (owned) {
        // From here ownership must be proven again by a live row. When the scan yields no rows,
        // the session is refused.
        owned = false;
        const auto rows =
            inputs_.game_tcp_connections ? inputs_.game_tcp_connections() : std::vector<platform::GameTcpConnection>{};
        for (const auto& row : rows) {
            // The start time is compared along with the pid because the system can reuse a pid for
            // another process. A row without a start time cannot match.
            if (row.process_started && *row.process_started == begin->process_started && row.pid == begin->game_pid &&
                row.local_ip == begin->local_ip && row.local_port == begin->local_port &&
                row.remote_ip == begin->remote_ip && row.remote_port == begin->remote_port) {
                owned = true;
                break;
            }
        }
    }
    if (owned) {
        LOG_INFO(kRuntimeTarget, "[MERCHANT_SESSION] session={} pid={} local_port={} owned=true crypto={}",
                 begin->session, game_pid_, begin->local_port, begin->crypto);
        if (inputs_.store) {
            store::set_game_flow(*inputs_.store, store::GameFlow{ip_text(begin->remote_ip), ip_text(begin->local_ip),
                                                                 begin->remote_port, begin->local_port});
        }
        set_current_merchant_session(begin->session);
        last_session_number_ = begin->session;
        // Ping samples and the loss log belong to the connection before, so both start afresh with
        // the new session.
        if (inputs_.ping) capture::reset_ping_tracker(*inputs_.ping);
        capture::reset_capture_loss_log();
        auto decoder = fresh_decoder();
        set_merchant_runtime_state(begin->crypto ? "receiving" : "unsupported");
        // This also replaces a session that is still running, without waiting for its end message.
        // Sequence, scope and stock flag return to their initial values.
        session_.emplace();
        session_->begin = *begin;
        session_->decoder = std::move(decoder);
        session_->begun_at = wall_ms();
        // Two seconds back lies beyond the one-second pause in scope_step, so the pause does not
        // hold back the first scope command.
        session_->last_scope_sent = Clock::now() - std::chrono::seconds(2);
    } else {
        set_merchant_runtime_state("capture-error");
    }
    return send(accept_command(begin->session, owned));
}

// Takes one relayed frame: session number at byte 1, sequence at byte 9, the game's bytes from 17
// on. `dropped` stays true until the frame has passed the checks, and it tells step() whether to
// look at the switch again.
void SessionRun::on_frame(std::span<const uint8_t> body, bool& dropped) {
    dropped = true;
    const uint64_t number = read_u64_le(body.subspan(1));
    const uint64_t sequence = read_u64_le(body.subspan(9));
    if (!session_ || session_->begin.session != number) return;
    // With 7 as the last sequence, another 7 is recorded as a loss and not decoded, 8 simply
    // follows, and 10 is a gap after which decoding still goes on with that frame.
    if (sequence <= session_->last_sequence) {
        loss(capture::kLossTcpSequenceGap);
        return;
    }
    if (sequence > session_->last_sequence + 1) {
        loss(capture::kLossFrameBufferOverflow);
        // The old decoder's state belongs to the frames before the gap, so the frames after it get
        // a new one.
        session_->decoder = fresh_decoder();
    }
    // Stored before the frame's form is checked, so a malformed frame uses up its number and the
    // next one does not look like a gap.
    session_->last_sequence = sequence;
    const auto frame = body.subspan(17);
    if (!is_single_game_frame(frame)) {
        loss(capture::kLossParserResync);
        return;
    }
    dropped = false;
    const int64_t t = wall_ms();
    const BeginRecord& begin = session_->begin;
    capture::CapturedSegment segment;
    // The frame is presented as a captured segment travelling from server to client, so the remote
    // end is the source. Ping tracker and recorder then take it like captured traffic.
    segment.src_ip = begin.remote_ip;
    segment.src_port = begin.remote_port;
    segment.dst_ip = begin.local_ip;
    segment.dst_port = begin.local_port;
    segment.captured_at_ms = t;
    segment.capture_clock_ms = common::counter_ms_from_unix_ms(t);
    segment.payload = capture::SegmentPayload(std::vector<uint8_t>(frame.begin(), frame.end()));
    if (inputs_.ping) capture::observe_ping_packet(*inputs_.ping, segment, true);
    if (inputs_.store) {
        // The recorder is changed, so the lock is exclusive. It is released before the frame is
        // decoded.
        std::unique_lock lock(inputs_.store->mutex);
        replay::record_replay_segment(inputs_.store->data.replay_recorder, segment, replay::FrameDirection::ServerTcp);
    }
    stream::DecodeState& decoder = *session_->decoder;
    decoder.replay_now = t;
    const uint64_t useful_before = decoder.useful_frames;
    if (inputs_.decoding.split) {
        try {
            inputs_.decoding.split(decoder, common::ByteView(frame.data(), frame.size()));
        } catch (...) {
            // An exception costs the decoder's state and this frame, not the session. The next
            // frame starts on the new decoder.
            loss(capture::kLossParsePanic);
            session_->decoder = fresh_decoder();
            set_merchant_runtime_state("capture-error");
            return;
        }
    }
    // Only a frame that raised the decoder's count of useful frames may confirm the flow for the
    // port detector.
    if (decoder.useful_frames == useful_before || !inputs_.port_detector) return;
    auto& detector = *inputs_.port_detector;
    const auto confirmed = detector.confirmed_flow();
    // The flow is confirmed again only when the detector holds none or a different connection;
    // otherwise just the traffic time moves on.
    if (!confirmed || !same_connection(*confirmed, segment)) {
        capture::confirm_flow(detector, capture::flow_key_of(segment));
        capture::note_flow_process(detector, capture::SocketKey{game_pid_, begin.process_started, begin.local_ip,
                                                                begin.local_port, begin.remote_ip, begin.remote_port});
    }
    detector.set_last_traffic_ms(wall_ms());
}

bool SessionRun::on_status(std::string_view json) {
    const auto status = parse_status(json);
    if (!status) return true;
    const std::string& word = status->state;
    if (word == "armed") LOG_INFO(kRuntimeTarget, "[MERCHANT_ARMED] new owned connections enabled");
    if (word == "endpoint-ready") {
        LOG_INFO(kRuntimeTarget, "[MERCHANT_ENDPOINT] port={} loopback={} ready=true", status->remote_port,
                 status->loopback);
    }
    if (word == "candidate-failed") {
        LOG_WARN(kRuntimeTarget,
                 "[MERCHANT_CANDIDATE] session={} phase={} error={} hello_bytes={} hello_opcode={} client_frames={} "
                 "server_frames={}",
                 status->session, narrowed_phase(status->phase), narrowed_error(status->error), status->hello_bytes,
                 narrowed_hello_opcode(status->hello_opcode), status->client_frames, status->server_frames);
    }
    // Only these words become the runtime state, so any other word from the helper changes nothing
    // shown to the rest of the program. An unreadable status is ignored as well.
    for (std::string_view known :
         {"busy", "unsupported", "read-failed", "waiting-login", "capture-error", "startup-error"}) {
        if (word != known) continue;
        set_merchant_runtime_state(word);
        // The helper is armed again for the next login unless it was told to stop. If the command
        // cannot be queued, the run ends.
        if (word == "waiting-login" && !stopped_) return send(arm_command());
    }
    return true;
}

// Announces the server end of the confirmed flow when it is not on the usual port. If a condition
// fails, the request goes unanswered and the run continues.
void SessionRun::on_endpoint_request() {
    // With 15 endpoints announced one more is taken; at 16 requests are ignored for the rest of
    // the run.
    if (stopped_ || announced_.size() > 15 || !inputs_.port_detector) return;
    const auto rows =
        inputs_.game_tcp_connections ? inputs_.game_tcp_connections() : std::vector<platform::GameTcpConnection>{};
    const auto flow = inputs_.port_detector->confirmed_flow();
    const auto process = inputs_.port_detector->flow_process();
    // Both addresses are required here because flow_matches_connection lets an absent one pass.
    // The known start time also ensures that a matching row has one to dereference below.
    if (!flow || !process || !process->started || !flow->src_ip || !flow->dst_ip) return;
    // Points into `rows`, which must stay unchanged until the command is built.
    const platform::GameTcpConnection* taken = nullptr;
    for (const auto& row : rows) {
        if (flow_matches_connection(*flow, row) && row.pid == process->pid && row.process_started == process->started &&
            ip_text(row.remote_ip) == *flow->src_ip && ip_text(row.local_ip) == *flow->dst_ip) {
            taken = &row;
            break;
        }
    }
    // The usual port needs no announcement, as on_begin accepts it anyway.
    if (!taken || process->pid != game_pid_ || taken->remote_port == kGameServerPort) return;
    const std::pair<uint32_t, uint16_t> endpoint{taken->remote_ip, taken->remote_port};
    if (announced_.contains(endpoint)) return;
    if (send(endpoint_command(game_pid_, *taken->process_started, taken->remote_ip, taken->remote_port))) {
        // Remembered only once the command is queued, so after a failure a later request can try
        // again.
        announced_.insert(endpoint);
    }
}

// The body holds the session number at byte 1, the code at byte 9 and the time in ms from byte 10.
void SessionRun::on_signal(std::span<const uint8_t> body) {
    const uint64_t number = read_u64_le(body.subspan(1));
    const uint8_t code = body[9];
    const auto at = static_cast<int64_t>(read_u64_le(body.subspan(10)));
    const int64_t now = wall_ms();
    const int64_t distance = at > now ? at - now : now - at;
    // A signal 5000 ms from the local clock, early or late, still passes; 5001 does not. It must
    // also belong to the running encrypted session, with a character scope already sent.
    if (distance > 5000 || !session_ || session_->begin.session != number || !session_->begin.crypto ||
        !session_->last_scope) {
        return;
    }
    if (inputs_.record_signal) inputs_.record_signal(code, at);
}

// A session still open here did not get its end message, so it is recorded as a dropped
// connection. Must run before the outgoing queue is closed, or "stop" would not get into it.
void SessionRun::finish() {
    send(stop_command());
    if (session_) {
        loss(capture::kLossConnectionDropped);
        set_merchant_runtime_state("capture-error");
    }
    set_current_merchant_session(0);
    session_.reset();
}

}  // namespace

std::vector<platform::GameTcpConnection> game_tcp_connections() {
    auto rows = platform::scan_game_tcp_connections(platform::find_game_processes(false), false);
    return rows ? std::move(*rows) : std::vector<platform::GameTcpConnection>{};
}

bool same_connection(const capture::FlowKey& flow, const capture::CapturedSegment& segment) {
    const capture::FlowKey other = capture::flow_key_of(segment);
    if (flow.device != other.device) return false;
    const bool forward = flow.src_ip == other.src_ip && flow.dst_ip == other.dst_ip &&
                         flow.src_port == other.src_port && flow.dst_port == other.dst_port;
    const bool crosswise = flow.src_ip == other.dst_ip && flow.dst_ip == other.src_ip &&
                           flow.src_port == other.dst_port && flow.dst_port == other.src_port;
    return forward || crosswise;
}

// An absent address matches any row, so a flow without addresses is compared by its ports alone.
bool flow_matches_connection(const capture::FlowKey& flow, const platform::GameTcpConnection& row) {
    if (flow.src_port != row.remote_port || flow.dst_port != row.local_port) return false;
    if (flow.src_ip && *flow.src_ip != ip_text(row.remote_ip)) return false;
    if (flow.dst_ip && *flow.dst_ip != ip_text(row.local_ip)) return false;
    return true;
}

// Reads several fields that belong together, so the caller holds the store's mutex, at least
// shared. Server 1105, nickname Abc and job 3 give "1105:Abc:3".
std::optional<std::string> character_scope(const store::StoreLock& store, int64_t not_before_ms) {
    const store::DataStorage& data = store.data;
    if (!data.own_identity || data.own_identity->nickname.empty()) return std::nullopt;
    if (data.pending_login_bonuses) return std::nullopt;
    // With a limit of 5000, an identification at 4999 is too old and one at 5000 counts. Zero or
    // less is refused whatever the limit.
    if (data.last_own_char_ms <= 0 || data.last_own_char_ms < not_before_ms) return std::nullopt;
    const auto& identity = *data.own_identity;
    if (!global_server(identity.server_id)) return std::nullopt;
    return std::to_string(identity.server_id) + ":" + identity.nickname + ":" + std::to_string(identity.job_id);
}

std::optional<std::array<uint32_t, 3>> merchant_categories(std::optional<uint16_t> local_server_id) {
    if (!local_server_id || !global_server(*local_server_id)) return std::nullopt;
    // The check above leaves just the 1100 and 2100 ranges, so one comparison tells them apart.
    if (*local_server_id < 2000) return std::array<uint32_t, 3>{101, 104, 103};
    return std::array<uint32_t, 3>{201, 204, 203};
}

void run_merchant_session(HelperTransport transport, uint32_t game_pid, const SessionInputs& inputs) {
    auto outgoing = std::make_shared<OutgoingQueue>();
    auto writer = std::make_shared<HelperStream>(std::move(transport.writer));
    // Detached threads may still run after this function returns. They hold their stream and queue
    // through shared pointers copied into the lambda, not through references to locals.
    std::thread([writer, outgoing] {
        common::set_thread_name("helper-writer");
        write_helper_commands(*writer, *outgoing);
    }).detach();
    auto incoming = std::make_shared<IncomingQueue>();
    auto reader = std::make_shared<HelperStream>(std::move(transport.reader));
    std::thread([reader, incoming] {
        common::set_thread_name("helper-reader");
        read_helper_messages(*reader, *incoming);
    }).detach();

    SessionRun run(game_pid, inputs, outgoing);
    while (run.step(*incoming)) {
    }
    run.finish();
    incoming->close_receiving();
    // The writer writes what is queued, "stop" included, then ends.
    outgoing->close_sending();
    // A helper that keeps its output open would hold the reader thread in
    // its read for ever: end the reading side so the thread ends.
    reader->shutdown_reading();
}

}  // namespace merchant
