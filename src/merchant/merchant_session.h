#pragma once
// One run of a started merchant helper: the conversation with it, and its
// relayed server frames decoded into the main store in place of the
// captured ones while a session it reported is accepted.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/flow_key.h"
#include "merchant/supervisor.h"
#include "platform/process_ports.h"
#include "store/data_storage.h"
#include "stream/frame_decoder.h"

namespace capture {
class PingTracker;
class CombatPortDetector;
}  // namespace capture

namespace merchant {

// Remote port of the game's own server, trusted without an announcement.
inline constexpr uint16_t kGameServerPort = 13328;

// What the merchant view tells the session about the stock (the merchant
// view itself lives with the merchant state).
struct StockViewSummary {
    bool stock_complete = false;
    size_t offers = 0;
    bool skins_known = false;
    bool pets_known = false;
};

// The shared handles a session works on, unchanged from run to run.
struct SessionInputs {
    store::StoreHandle store;
    // `new_context` builds a decoder on the main store with its own copy of
    // the DOT skill ids; `split` is the game's frame splitter.
    stream::DecodingHandles decoding;
    std::shared_ptr<capture::PingTracker> ping;
    std::shared_ptr<capture::CombatPortDetector> port_detector;
    std::function<bool()> enabled;
    // The server-clock offset in ms (0 without samples).
    std::function<int64_t()> clock_offset_ms;
    // The game processes' connections; no rows when the scan fails.
    std::function<std::vector<platform::GameTcpConnection>()> game_tcp_connections;
    // The merchant view at `now_ms`; absent while there is none to ask.
    std::function<std::optional<StockViewSummary>(int64_t now_ms)> merchant_view;
    // Records a merchant signal (code, time); unset: signals are dropped.
    std::function<void(uint8_t code, int64_t at_ms)> record_signal;
    // Records a capture loss with the wall clock; unset: the process-wide log.
    std::function<void(std::string_view reason)> record_loss;
};

// The game processes' connections from /proc; no rows when the scan fails.
std::vector<platform::GameTcpConnection> game_tcp_connections();

// Both keys name one connection, in either direction (devices equal).
bool same_connection(const capture::FlowKey& flow, const capture::CapturedSegment& segment);

// The key's source is the row's remote end and its destination the local
// end; present address texts must match.
bool flow_matches_connection(const capture::FlowKey& flow, const platform::GameTcpConnection& row);

// "<server id>:<nickname>:<job id>" of the own character when the store
// knows it with no login capture pending, identified at or after
// `not_before_ms`, on a server of the global regions.
std::optional<std::string> character_scope(const store::StoreLock& store, int64_t not_before_ms);

// The merchant categories of a local server id: 101, 104, 103 for 1100 to
// 1599, 201, 204, 203 for 2100 to 2599 (last two digits 1 to 50).
std::optional<std::array<uint32_t, 3>> merchant_categories(std::optional<uint16_t> local_server_id);

// Runs until the helper's messages end (or the session must end), then
// sends "stop", clears the session marker and returns.
void run_merchant_session(HelperTransport transport, uint32_t game_pid, const SessionInputs& inputs);

}  // namespace merchant
