/*
 * Plays the helper's side of a conversation with run_merchant_session and checks what the run
 * writes back, records and leaves in global state. Messages go to the run as a length, a kind byte
 * and a payload; its answers come back as JSON lines that next() takes apart. The fixture runs the
 * session on a second thread, so its callbacks and the tests share their results under one mutex.
 * Messages are handled in order, which lets barrier() mark the point where earlier effects can be
 * checked. A run ends when the helper's output closes or a malformed record arrives, and must then
 * be joined.
 */
#include "merchant/merchant_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "merchant/helper_protocol.h"
#include "merchant/merchant_runtime.h"
#include "merchant/runtime_state.h"
#include "test_paths.h"
#include "temp_folder.h"

namespace merchant {
namespace {

// The run is started with this pid, and begin_json and row use it too, so a case about a foreign
// process has to pass another one.
constexpr uint32_t kGamePid = 4242;
// Carried by both the Begin and the table row. A row without a start time gets the Begin refused
// even though its addresses match.
constexpr uint64_t kStarted = 133'000'000'000'000'000ull;
constexpr uint32_t kLocal = 0xC0A80105;   // 192.168.1.5
constexpr uint32_t kServer = 0x0A000002;  // 10.0.0.2

// Its defaults describe the same connection as row(), so such a Begin is accepted while its number
// is new. The local address and port are fixed; the remote side, pid and crypto can vary.
std::string begin_json(uint64_t session, uint32_t pid = kGamePid, uint16_t remote_port = kGameServerPort,
                       bool crypto = true, const std::string& remote_ip = "10.0.0.2") {
    return "{\"session\":" + std::to_string(session) + ",\"gamePid\":" + std::to_string(pid) +
           ",\"processStarted\":" + std::to_string(kStarted) +
           ",\"localIp\":\"192.168.1.5\",\"localPort\":50000,\"remoteIp\":\"" + remote_ip +
           "\",\"remotePort\":" + std::to_string(remote_port) + ",\"crypto\":" + (crypto ? "true" : "false") + "}";
}

platform::GameTcpConnection row(uint16_t remote_port = kGameServerPort, uint32_t remote = kServer) {
    return {kGamePid, kStarted, kLocal, 50000, remote, remote_port};
}

// Low byte first: 258 becomes 02 01 followed by six zero bytes.
void put_u64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A game frame of `size` bytes (size + 3 < 128: a one-byte prefix).
std::vector<uint8_t> game_frame(uint8_t tag, size_t size = 6) {
    // The prefix counts three more than the frame's bytes: the default 6 bytes give 9, followed by
    // five bytes of the tag. The size must be at least 1, as the prefix overwrites the first byte.
    std::vector<uint8_t> frame(size, tag);
    frame[0] = static_cast<uint8_t>(size + 3);
    return frame;
}

// A session run on one thread, the helper's side played by the test over
// two socket pairs.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        int from_helper[2];
        int to_helper[2];
        // One pair for each direction; the run gets the ends at index 0 and the test keeps those
        // at index 1. Close-on-exec keeps them out of launched programs, where an open copy would
        // hide the end of the stream.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_helper), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_helper), 0);
        helper_out_ = from_helper[1];
        helper_in_ = to_helper[1];
        transport_.reader = HelperStream(from_helper[0]);
        transport_.writer = HelperStream(to_helper[0]);

        inputs_.store = store::new_data_storage();
        // The count shows when the run replaces its decoder; it is atomic because this callback
        // runs outside the test's thread.
        inputs_.decoding.new_context = [this] {
            ++decoders_built_;
            return std::make_unique<stream::DecodeState>();
        };
        inputs_.decoding.split = [this](stream::DecodeState& state, common::ByteView bytes) -> uint64_t {
            // Thrown before anything is recorded, so a frame with this second byte adds nothing to
            // decoded_ or useful_frames.
            if (bytes.size() > 1 && bytes[1] == 0xEE) throw std::runtime_error("decoder fault");
            std::lock_guard lock(mutex_);
            decoded_.emplace_back(bytes.begin(), bytes.end());
            ++state.useful_frames;
            return bytes.size();
        };
        inputs_.ping = std::make_shared<capture::PingTracker>();
        inputs_.port_detector = std::make_shared<capture::CombatPortDetector>();
        inputs_.enabled = [this] { return enabled_.load(); };
        // Returns a copy made under the lock, so a test can swap the table between two Begins of
        // one run.
        inputs_.game_tcp_connections = [this] {
            std::lock_guard lock(mutex_);
            return rows_;
        };
        inputs_.record_loss = [this](std::string_view reason) {
            std::lock_guard lock(mutex_);
            losses_.emplace_back(reason);
        };
        inputs_.record_signal = [this](uint8_t code, int64_t at) {
            std::lock_guard lock(mutex_);
            signals_.emplace_back(code, at);
        };
        rows_ = {row()};
        // This and the runtime state are global to the process; without the reset, a test would
        // start with what the one before it left.
        set_current_merchant_session(0);
        set_merchant_runtime_state("requesting-access");
    }

    // Also cleans up after a failed ASSERT that left the test early. The output is closed first
    // because the run may be waiting for input and the join would then hang; a thread still
    // joinable at destruction would terminate the process.
    void TearDown() override {
        end_helper();
        if (run_.joinable()) run_.join();
        if (helper_in_ >= 0) ::close(helper_in_);
    }

    // The transport is moved into the run, so a test can start once. What a test puts into rows_
    // or the store after this needs their locks.
    void start() {
        run_ = std::thread([this] { run_merchant_session(std::move(transport_), kGamePid, inputs_); });
    }

    // The length is four bytes, low byte first, and doesn't count itself: a body of 17 bytes is
    // preceded by 11 00 00 00.
    void send(const std::vector<uint8_t>& body) {
        std::vector<uint8_t> wire;
        const auto size = static_cast<uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(size >> (8 * i)));
        wire.insert(wire.end(), body.begin(), body.end());
        // MSG_NOSIGNAL turns a closed peer into a failed assertion; otherwise SIGPIPE would kill
        // the test program.
        ASSERT_EQ(::send(helper_out_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    }
    // The text has no terminator; the length in front of the body marks its end.
    void send_text(uint8_t kind, const std::string& text) {
        std::vector<uint8_t> body{kind};
        body.insert(body.end(), text.begin(), text.end());
        send(body);
    }
    // 17 bytes come before the frame: the kind, the session and the sequence number. A default
    // game_frame makes a body of 23.
    void send_frame(uint64_t session, uint64_t sequence, const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> body{2};
        put_u64(body, session);
        put_u64(body, sequence);
        body.insert(body.end(), frame.begin(), frame.end());
        send(body);
    }
    // The number is the last sequence the helper claims to have sent; the run compares it with
    // what it received. The body is exactly 17 bytes.
    void send_end(uint64_t session, uint64_t sequence) {
        std::vector<uint8_t> body{3};
        put_u64(body, session);
        put_u64(body, sequence);
        send(body);
    }
    // The time is cast to unsigned for its bytes; the cast keeps the bit pattern of a negative
    // value.
    void send_signal(uint64_t session, uint8_t code, int64_t at) {
        std::vector<uint8_t> body{7};
        put_u64(body, session);
        body.push_back(code);
        put_u64(body, static_cast<uint64_t>(at));
        send(body);
    }
    // The status "waiting-login" answered by "arm": every message before it
    // has been handled.
    void barrier() {
        // Needs an enabled run, as a disabled one doesn't answer with "arm". Lines before the
        // answer move to lines_, where next() no longer looks, so a test has to wait for those
        // commands first.
        send_text(5, R"({"state":"waiting-login"})");
        ASSERT_FALSE(next("arm").empty());
    }

    // The next command line naming `cmd` (lines before it are kept in
    // `lines_`); empty after 5 s or at the end of the stream.
    std::string next(const std::string& cmd, int timeout_ms = 5000) {
        // The closing quote belongs to the pattern, so a longer command starting with the same
        // letters doesn't match.
        const std::string wanted = "\"cmd\":\"" + cmd + "\"";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                // What follows the newline stays for the next call, since one read can bring
                // several lines or end in the middle of one.
                pending_.erase(0, newline + 1);
                lines_.push_back(line);
                if (line.find(wanted) != std::string::npos) return line;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{helper_in_, POLLIN, 0};
            // A timeout and an interrupted wait both go round again, and the deadline check above
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(helper_in_, buffer, sizeof(buffer));
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Sees just the lines next() has already taken, so a count for the whole run has to come after
    // finish().
    size_t count(const std::string& cmd) const {
        size_t n = 0;
        for (const auto& line : lines_) n += line.find("\"cmd\":\"" + cmd + "\"") != std::string::npos;
        return n;
    }

    // The helper closes its output; the run ends.
    void end_helper() {
        // The -1 stored below makes a second call harmless; TearDown makes one even after
        // finish().
        if (helper_out_ >= 0) ::close(helper_out_);
        helper_out_ = -1;
    }
    // Joins before draining, so the run has written its last line by then. No command is called
    // "none", so next() moves what is left into lines_ and returns empty at the end of the stream
    // or after 200 ms.
    void finish() {
        end_helper();
        run_.join();
        while (!next("none", 200).empty()) {
        }
    }
    std::vector<std::string> losses() {
        std::lock_guard lock(mutex_);
        return losses_;
    }
    size_t decoded() {
        std::lock_guard lock(mutex_);
        return decoded_.size();
    }

    HelperTransport transport_;
    SessionInputs inputs_;
    int helper_out_ = -1;
    int helper_in_ = -1;
    std::thread run_;
    std::atomic<bool> enabled_{true};
    std::atomic<int> decoders_built_{0};
    // Guards rows_, losses_, signals_ and decoded_ once the run has started. pending_ and lines_
    // belong to the test's thread and need no lock.
    std::mutex mutex_;
    std::vector<platform::GameTcpConnection> rows_;
    std::vector<std::string> losses_;
    std::vector<std::pair<uint8_t, int64_t>> signals_;
    std::vector<std::vector<uint8_t>> decoded_;
    std::string pending_;
    // Kept in the order of arrival, so back() is the last command once finish() has drained the
    // stream.
    std::vector<std::string> lines_;
};

TEST_F(Session, AcceptedSessionRelaysFramesAndCountsLosses) {
    logging::LogCapture log;
    start();
    barrier();
    send_text(1, begin_json(1));
    EXPECT_EQ(next("accept"), R"({"accepted":true,"cmd":"accept","session":1})");
    EXPECT_EQ(current_merchant_session.load(), 1u);
    EXPECT_EQ(merchant_runtime_state(), "receiving");
    EXPECT_EQ(log.matching("[MERCHANT_SESSION] session=1 pid=4242 local_port=50000 owned=true crypto=true").size(), 1u);
    {
        std::shared_lock lock(inputs_.store->mutex);
        ASSERT_TRUE(inputs_.store->data.game_flow);
        // The flow is stored from server to client: first is the remote side of the Begin, second
        // the local one with port 50000.
        EXPECT_EQ(inputs_.store->data.game_flow->first_address, "10.0.0.2");
        EXPECT_EQ(inputs_.store->data.game_flow->second_port, 50000);
    }
    EXPECT_EQ(decoders_built_.load(), 1);

    const int64_t started_ms = common::unix_time_ms();
    // Still zero after the Begin, so accepting a session doesn't count as traffic.
    EXPECT_EQ(inputs_.port_detector->last_traffic_ms(), 0);
    send_frame(1, 1, game_frame(1));
    send_frame(1, 2, game_frame(2));
    send_frame(1, 4, game_frame(4));  // 3 skipped: loss, fresh decoder, decoded
    send_frame(1, 4, game_frame(4));  // repeated: dropped
    send_frame(9, 5, game_frame(9));  // another session: dropped silently
    auto longer = game_frame(5, 20);
    // A correct prefix for 20 bytes is 23; 30 announces 27. The frame is recorded as
    // "parser-resync" and not decoded, and the decoder stays.
    longer[0] = 30;  // the prefix says a longer frame
    send_frame(1, 5, longer);
    auto panic = game_frame(6);
    panic[1] = 0xEE;
    send_frame(1, 6, panic);  // the decoder fails: fresh decoder, session goes on
    send_frame(1, 7, game_frame(7));
    barrier();
    // In the order of the messages: the skipped 3, the repeated 4, the wrong prefix of 5 and the
    // throw at 6. The frame of session 9 adds nothing.
    EXPECT_EQ(losses(),
              (std::vector<std::string>{"frame-buffer-overflow", "tcp-sequence-gap", "parser-resync", "parse-panic"}));
    // Frames 1, 2, 4 and 7.
    EXPECT_EQ(decoded(), 4u);
    // One from the acceptance, one after the gap and one after the throw.
    EXPECT_EQ(decoders_built_.load(), 3);
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] capture-error").size(), 1u);
    // The decoded frames confirmed the connection, server to client.
    const auto flow = inputs_.port_detector->confirmed_flow();
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->src_ip, "10.0.0.2");
    EXPECT_EQ(flow->dst_port, 50000);
    const auto process = inputs_.port_detector->flow_process();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->pid, kGamePid);
    EXPECT_EQ(process->started, kStarted);
    // ... and their arrival is the game's last traffic.
    EXPECT_GE(inputs_.port_detector->last_traffic_ms(), started_ms);
    EXPECT_LE(inputs_.port_detector->last_traffic_ms(), common::unix_time_ms());
    {
        std::shared_lock lock(inputs_.store->mutex);
        // One more than decoded(), so this number isn't a count of the frames the decoder got
        // through.
        EXPECT_EQ(inputs_.store->data.replay_recorder.frame_sequence, 5u);
    }

    // A session end whose final number is the last one records nothing.
    send_end(1, 7);
    barrier();
    EXPECT_EQ(losses().size(), 4u);
    EXPECT_EQ(current_merchant_session.load(), 0u);
    // Three such statuses have been sent by now, so the log doesn't get a line for each of them.
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] waiting-login").size(), 2u);

    finish();
    EXPECT_EQ(lines_.back(), R"({"cmd":"stop"})");
    EXPECT_EQ(losses().size(), 4u);  // no session was running at the end
}

TEST_F(Session, SessionEndWithAnotherFinalNumberAndEndOfRunDuringASession) {
    start();
    send_text(1, begin_json(3));
    ASSERT_FALSE(next("accept").empty());
    send_frame(3, 1, game_frame(1));
    // The run has received frame 1, but the end names 2: the missing frame is recorded with the
    // same reason as a gap between frames.
    send_end(3, 2);
    barrier();
    EXPECT_EQ(losses(), (std::vector<std::string>{"frame-buffer-overflow"}));
    // The number has to be above 3, the last one accepted, or this Begin would be refused.
    send_text(1, begin_json(4));
    ASSERT_FALSE(next("accept").empty());
    EXPECT_EQ(current_merchant_session.load(), 4u);
    // Session 4 has had no end message, so the closing stream counts as a dropped connection and
    // the state becomes "capture-error".
    finish();
    EXPECT_EQ(losses(), (std::vector<std::string>{"frame-buffer-overflow", "connection-dropped"}));
    EXPECT_EQ(merchant_runtime_state(), "capture-error");
    EXPECT_EQ(current_merchant_session.load(), 0u);
    EXPECT_EQ(count("stop"), 1u);
}

TEST_F(Session, OwnershipOfBegins) {
    // The cases share one run and depend on their order: the second fails just because it repeats
    // number 10. Later cases use rising numbers, so a refusal there has another cause.
    const struct {
        std::string json;
        std::vector<platform::GameTcpConnection> rows;
        bool owned;
        std::string state;
    } cases[] = {
        {begin_json(10), {row()}, true, "receiving"},
        {begin_json(10), {row()}, false, "capture-error"},                      // not above the last accepted
        {begin_json(11, 999), {row()}, false, "capture-error"},                 // another game process
        {begin_json(12, kGamePid, 5000), {row(5000)}, false, "capture-error"},  // endpoint not trusted
        {begin_json(13, kGamePid, 5000, true, "127.0.0.1"), {row(5000, 0x7F000001)}, true, "receiving"},
        {begin_json(14, kGamePid, 5000, false, "127.0.0.1"), {row(5000, 0x7F000001)}, false, "capture-error"},
        {begin_json(15, kGamePid, 5000, true, "192.168.1.5"), {row(5000, kLocal)}, true, "receiving"},
        {begin_json(16), {}, false, "capture-error"},  // not in the TCP table
        {begin_json(17), {{kGamePid, std::nullopt, kLocal, 50000, kServer, kGameServerPort}}, false, "capture-error"},
        {begin_json(18, kGamePid, kGameServerPort, false), {row()}, true, "unsupported"},
    };
    start();
    for (const auto& c : cases) {
        {
            // The table is swapped before the Begin goes out, since the run looks the connection
            // up while handling it.
            std::lock_guard lock(mutex_);
            rows_ = c.rows;
        }
        // No case expects this value, so a Begin that left the state alone would fail the check
        // below.
        set_merchant_runtime_state("preparing");
        send_text(1, c.json);
        const std::string accept = next("accept");
        EXPECT_NE(accept.find(std::string("\"accepted\":") + (c.owned ? "true" : "false")), std::string::npos)
            << c.json << " -> " << accept;
        // Read without a barrier: the run has to set the state before it writes the accept line,
        // or this check becomes a race.
        EXPECT_EQ(merchant_runtime_state(), c.state) << c.json;
    }
    // A refused Begin leaves the running session as it was.
    EXPECT_EQ(current_merchant_session.load(), 18u);
    // A Begin that is not a valid record ends the run.
    send_text(1, "{\"session\":19}");
    // helper_out_ is still open here, so the join returns because of the incomplete record and not
    // because the stream ended.
    run_.join();
    EXPECT_EQ(current_merchant_session.load(), 0u);
}

TEST_F(Session, DisablingSendsOneStopAndQuietsTheConversation) {
    start();
    send_text(1, begin_json(1));
    ASSERT_FALSE(next("accept").empty());
    enabled_ = false;
    // Comes without a further message from the helper, so the run notices the switch while it
    // waits for input.
    ASSERT_FALSE(next("stop").empty());
    send_text(5, R"({"state":"waiting-login"})");
    send_text(6, "");
    // Leaves time for a repeated "stop" or a late answer to show up in the counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    finish();
    EXPECT_EQ(count("arm"), 0u);
    EXPECT_EQ(count("endpoint"), 0u);
    EXPECT_EQ(count("stop"), 2u);  // once when disabled, once at the end
}

TEST_F(Session, ScopeFollowsTheCharacterIdentifiedAfterAcceptance) {
    start();
    {
        std::unique_lock lock(inputs_.store->mutex);
        // The scope text is built from this identity as 1103:Nyx:7; the 2104 of local_server_id
        // doesn't appear in it.
        inputs_.store->data.own_identity = store::CharIdentity{"Nyx", 0, 7, 1103};
        inputs_.store->data.last_own_char_ms = 1000;  // long before the acceptance
        inputs_.store->data.local_server_id = 2104;
    }
    send_text(1, begin_json(1));
    ASSERT_FALSE(next("accept").empty());
    const std::string first = next("scope");
    // The value of "now" changes from run to run, so the text on either side of it is matched
    // separately.
    EXPECT_NE(first.find(R"("categories":null,"cmd":"scope","now":)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("scope":null,"session":1})"), std::string::npos) << first;
    {
        std::unique_lock lock(inputs_.store->mutex);
        // One millisecond ahead, so the time is later than the acceptance even if both fall in the
        // same millisecond.
        inputs_.store->data.last_own_char_ms = common::unix_time_ms() + 1;
    }
    // Scope lines without the character may have been written before the change, so they are
    // skipped; an empty result means none came in time.
    std::string second = next("scope");
    while (!second.empty() && second.find("Nyx") == std::string::npos) second = next("scope");
    EXPECT_NE(second.find(R"({"categories":[201,204,203],"cmd":"scope")"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("scope":"1103:Nyx:7","session":1})"), std::string::npos) << second;

    // Signals: only near the wall clock, for this session, once a scope text went out.
    const int64_t now = common::unix_time_ms();
    send_signal(1, 101, now);
    // 5.1 seconds behind the clock is too old; the signal after it names a session that isn't
    // running. Both are dropped.
    send_signal(1, 102, now - 5'100);
    send_signal(2, 103, now);
    // Has to come before the lock: the run's callbacks take the same mutex and would stall while
    // the test waited for "arm". It also shows that the two missing signals were dropped and
    // aren't still on their way.
    barrier();
    std::lock_guard lock(mutex_);
    ASSERT_EQ(signals_.size(), 1u);
    EXPECT_EQ(signals_[0].first, 101);
}

TEST_F(Session, EndpointRequestsAnnounceTheConfirmedConnection) {
    const uint16_t port = 7777;
    {
        std::lock_guard lock(mutex_);
        rows_ = {row(port)};
    }
    // Confirmed before the run starts, with the server as source. The process noted next supplies
    // the gamePid and processStarted of the announcement.
    capture::confirm_flow(*inputs_.port_detector, capture::FlowKey{"10.0.0.2", "192.168.1.5", port, 50000, {}});
    capture::note_flow_process(*inputs_.port_detector,
                               capture::SocketKey{kGamePid, kStarted, kLocal, 50000, kServer, port});
    start();
    send_text(6, "");
    EXPECT_EQ(
        next("endpoint"),
        R"({"cmd":"endpoint","gamePid":4242,"processStarted":133000000000000000,"remoteIp":"10.0.0.2","remotePort":7777})");
    // Announced once; then a Begin on that endpoint is trusted.
    send_text(6, "");
    // Accepted even without crypto, unlike the loopback case in OwnershipOfBegins.
    send_text(1, begin_json(1, kGamePid, port, false));
    EXPECT_EQ(next("accept"), R"({"accepted":true,"cmd":"accept","session":1})");
    finish();
    EXPECT_EQ(count("endpoint"), 1u);
}

TEST_F(Session, MalformedMessagesEndTheRunOrAreIgnored) {
    logging::LogCapture log;
    start();
    // Ten bytes of value 4, so the first one, the kind, is 4 as well.
    send(std::vector<uint8_t>(10, 4));  // stock-done of 10 bytes: ignored
    send_text(5, "not json");
    // The log line below shows "Boom" as "other", and the two frame counts this status lacks as 0.
    send_text(
        5,
        R"({"state":"candidate-failed","session":3,"phase":"client-hello","error":"Boom","helloOpcode":"a9ff","helloBytes":12})");
    send_text(5, R"({"state":"endpoint-ready","remotePort":13329,"loopback":true})");
    send_text(5, R"({"state":"armed"})");
    // An answer here shows that the run survived the messages above, and that their log lines are
    // written.
    barrier();
    EXPECT_EQ(log.matching("[MERCHANT_CANDIDATE] session=3 phase=client-hello error=other hello_bytes=12 "
                           "hello_opcode=a9ff client_frames=0 server_frames=0")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("[MERCHANT_ENDPOINT] port=13329 loopback=true ready=true").size(), 1u);
    EXPECT_EQ(log.matching("[MERCHANT_ARMED] new owned connections enabled").size(), 1u);
    // One byte more than the 17 that send_end produces. The join below returns with the helper's
    // output still open.
    send(std::vector<uint8_t>(18, 3));  // session end of 18 bytes: the run ends
    run_.join();
    while (!next("none", 200).empty()) {
    }
    EXPECT_EQ(lines_.back(), R"({"cmd":"stop"})");
}

// The stand-in helper started through a stand-in pkexec plays the helper's
// side from its script.
TEST(SessionWithStandin, ThroughPkexec) {
    logging::LogCapture log;
    // Socket paths are short: a folder of its own directly under /tmp.
    const test_folder::TempFolder scratch("mvx", "/tmp");
    const std::filesystem::path& folder = scratch.path();
    const auto pkexec = folder / "pkexec";
    // Replaces itself with the command it is given, so the helper starts without a password prompt
    // and under the same user.
    std::ofstream(pkexec) << "#!/bin/sh\nexec \"$@\"\n";
    ::chmod(pkexec.c_str(), 0755);
    const auto commands = folder / "commands.log";
    const auto script = folder / "script";
    // The frames are six bytes with the prefix 09, which is 6 + 3. Number 2 is skipped and 3 is
    // repeated; then come a Begin with a used number and one for another process, and the end of
    // session 1.
    std::ofstream(script) << "record " << commands.string() << "\n"
                          << "status {\"state\":\"waiting-login\"}\n"
                          << "expect arm\n"
                          << "begin " << begin_json(1) << "\n"
                          << "expect accept\n"
                          << "frame 1 1 090000000000\n"
                          << "frame 1 3 090000000000\n"
                          << "frame 1 3 090000000000\n"
                          << "begin " << begin_json(1) << "\n"
                          << "expect accept\n"
                          << "begin " << begin_json(2, 999) << "\n"
                          << "expect accept\n"
                          << "end 1 last\n";
    ::setenv("MOVRIX_STANDIN_SCRIPT", script.c_str(), 1);
    // The script's path reaches the helper through the environment, so the variable has to be set
    // across the launch; it is removed afterwards so that later tests don't inherit it.
    auto transport =
        launch_helper_elevated(test_paths::build_dir() + "/tools/merchant_helper_standin/bundle/kiosk-bridge.exe",
                               kGamePid, folder, pkexec.string());
    ::unsetenv("MOVRIX_STANDIN_SCRIPT");
    ASSERT_TRUE(transport) << transport.error().text;

    std::vector<std::string> losses;
    size_t frames = 0;
    SessionInputs inputs;
    // Three inputs are set in this test; the run has to manage with the defaults of the others.
    inputs.decoding.split = [&](stream::DecodeState& state, common::ByteView bytes) -> uint64_t {
        ++frames;
        ++state.useful_frames;
        return bytes.size();
    };
    inputs.game_tcp_connections = [] { return std::vector<platform::GameTcpConnection>{row()}; };
    inputs.record_loss = [&](std::string_view reason) { losses.emplace_back(reason); };
    set_current_merchant_session(0);
    // Runs on the test's own thread, and the results are read after it returns, so the plain
    // locals need no lock.
    run_merchant_session(std::move(*transport), kGamePid, inputs);

    EXPECT_EQ(frames, 2u);
    // The gap before 3 and the repeated 3. There is no "connection-dropped", because the session
    // ended before the stream did.
    EXPECT_EQ(losses, (std::vector<std::string>{"frame-buffer-overflow", "tcp-sequence-gap"}));
    EXPECT_EQ(current_merchant_session.load(), 0u);
    // The refused Begins had set "capture-error"; the end of the session brings the state back.
    EXPECT_EQ(merchant_runtime_state(), "waiting-login");
    EXPECT_EQ(log.matching("[MERCHANT_RUNTIME] capture-error").size(), 1u);  // the two refused Begins
    // Every command but the timed "scope" ones, in order.
    std::ifstream in(commands);
    std::string sent;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"cmd\":\"scope\"") == std::string::npos) sent += line + "\n";
    }
    EXPECT_EQ(sent,
              "{\"cmd\":\"arm\"}\n{\"accepted\":true,\"cmd\":\"accept\",\"session\":1}\n"
              "{\"accepted\":false,\"cmd\":\"accept\",\"session\":1}\n"
              "{\"accepted\":false,\"cmd\":\"accept\",\"session\":2}\n");
}

}  // namespace
}  // namespace merchant
