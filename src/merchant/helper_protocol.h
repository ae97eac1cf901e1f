#pragma once
// The merchant helper's wire: length-prefixed binary messages from the
// helper, newline-terminated JSON commands to it, the two bounded queues and
// threads between the streams and the session, and the checks each message
// body must pass.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "merchant/helper_pipe.h"

namespace merchant {

inline constexpr uint32_t kMaxRelayMessageBytes = 1048608;  // 0x100020
inline constexpr size_t kHelperQueueCapacity = 16;

// A bounded first-in first-out queue between one sending and one receiving
// thread. Sending blocks while it is full and fails once the receiving end
// is gone; the receiver still gets what was queued before the sending end
// closed, then learns that the queue is closed.
template <typename T>
class HelperQueue {
public:
    explicit HelperQueue(size_t capacity = kHelperQueueCapacity) : capacity_(capacity) {}

    bool send(T value) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
        if (receiver_gone_ || sender_gone_) return false;
        items_.push_back(std::move(value));
        ready_.notify_one();
        return true;
    }

    enum class Outcome { Value, TimedOut, Closed };
    // Waits until `deadline` (or without limit when absent).
    Outcome receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || sender_gone_; };
        if (deadline) {
            if (!ready_.wait_until(lock, *deadline, ready)) return Outcome::TimedOut;
        } else {
            ready_.wait(lock, ready);
        }
        if (items_.empty()) return Outcome::Closed;
        out = std::move(items_.front());
        items_.pop_front();
        space_.notify_one();
        return Outcome::Value;
    }

    // The sending end is dropped.
    void close_sending() {
        std::lock_guard lock(mutex_);
        sender_gone_ = true;
        ready_.notify_all();
        space_.notify_all();
    }
    // The receiving end is dropped: what is queued is discarded and senders
    // are refused from now on.
    void close_receiving() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
        space_.notify_all();
    }

private:
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<T> items_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

using IncomingQueue = HelperQueue<std::vector<uint8_t>>;
using OutgoingQueue = HelperQueue<std::string>;

// Reader thread body: frames from `reader` into `queue` until the stream
// ends or fails, a length is 0 or above the bound, or the session stopped
// receiving; then the sending end is closed.
void read_helper_messages(HelperStream& reader, IncomingQueue& queue);

// Writer thread body: each queued line is written whole; a write error or a
// closed, empty queue ends it (a write error also refuses further lines).
void write_helper_commands(HelperStream& writer, OutgoingQueue& queue);

// A command object as its wire line: compact JSON, keys in byte order, one
// "\n". Absent when the object cannot be serialised (invalid UTF-8).
std::optional<std::string> helper_command_line(const nlohmann::json& command);

// Queues the line of `command`; false when the writer has ended or the
// object cannot be serialised.
bool send_helper_command(OutgoingQueue& queue, const nlohmann::json& command);

nlohmann::json stop_command();
nlohmann::json arm_command();
nlohmann::json scope_command(uint64_t session, const std::optional<std::string>& scope,
                             const std::optional<std::array<uint32_t, 3>>& categories, int64_t now_ms);
nlohmann::json accept_command(uint64_t session, bool accepted);
// `remote_ip` in host order (a.b.c.d = a<<24 | ...).
nlohmann::json endpoint_command(uint32_t game_pid, uint64_t process_started, uint32_t remote_ip, uint16_t remote_port);

// Message kinds from the helper.
enum class HelperKind : uint8_t {
    Begin = 1,
    ServerFrame = 2,
    SessionEnd = 3,
    StockDone = 4,
    Status = 5,
    EndpointRequest = 6,
    Signal = 7,
};

// What the session does with a body before looking at its content.
enum class BodyVerdict {
    Handle,      // passes the length and kind checks
    EndSession,  // handled as a closed transport
    Ignore,      // a stock-done message of the wrong length
};
BodyVerdict check_body(std::span<const uint8_t> body);

// The helper's report of one game connection.
struct BeginRecord {
    uint64_t session = 0;
    uint32_t game_pid = 0;
    uint64_t process_started = 0;
    uint32_t local_ip = 0;  // host order
    uint16_t local_port = 0;
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
    bool crypto = false;

    bool operator==(const BeginRecord&) const = default;
};
// All eight keys, each once, with their types and ranges; unknown keys are
// skipped; only white space may follow the object.
std::optional<BeginRecord> parse_begin(std::string_view json);

// The status object's fields as the session reads them (defaults for
// missing or mistyped ones). Absent when the text is not JSON, not an
// object, or has no text "state".
struct StatusReport {
    std::string state;
    uint64_t remote_port = 0;
    bool loopback = false;
    uint64_t session = 0;
    std::string phase = "other";
    std::string error = "other";
    std::string hello_opcode = "none";
    uint64_t hello_bytes = 0;
    uint64_t client_frames = 0;
    uint64_t server_frames = 0;
};
std::optional<StatusReport> parse_status(std::string_view json);
// "phase", "error" and "helloOpcode" narrowed to the values the log shows.
std::string narrowed_phase(std::string_view phase);
std::string narrowed_error(std::string_view error);
std::string narrowed_hello_opcode(std::string_view opcode);

// Bytes 17 onward of a server-frame message hold exactly one game frame: a
// minimal varint length V of 1 to 4 bytes (d bytes), V >= 6, V + d - 4 bytes
// in all.
bool is_single_game_frame(std::span<const uint8_t> frame);

uint64_t read_u64_le(std::span<const uint8_t> bytes);

}  // namespace merchant
