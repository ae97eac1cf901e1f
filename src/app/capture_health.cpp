/*
 * Writes a periodic report on the capture to the log: devices and their counters, the game's
 * processes and connections, ping and the chosen route. A task calls log_capture_health, waits for
 * the period and repeats. The facts about the game come through the functions in GameDetection, so
 * the report does not depend on where they are taken from. Parts whose inputs are absent are left
 * out, and nothing is gathered while debug logging is off.
 */
#include "app/capture_health.h"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app/process_commands.h"
#include "capture/combat_port_detector.h"
#include "capture/pcap_capturer.h"
#include "capture/ping_tracker.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "logging/logger.h"
#include "platform/window_detector.h"
#include "store/identities.h"

namespace app {
namespace {

constexpr std::string_view kCaptureHealthLog = "movrix_dps_lib";
constexpr std::string_view kCaptureHealthPortsLog = "platform::process_ports";

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + platform::debug_quoted(*value) + ")" : "None";
}

// Gives "Some(42)" for 42 and "None" for no value, the same form that optional_text uses, so a
// missing number cannot be mistaken for 0.
template <typename T>
std::string optional_number(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// Holds the list's mutex until the last device is logged, so the list cannot change during the
// loop for others who take the same lock. The counters are loaded one by one, so the figures in a
// line may come from slightly different moments.
void log_devices(const capture::PcapCapturer& capturer) {
    auto list = capturer.stats_list();
    std::lock_guard lock(list->mutex);
    auto running = capturer.running();
    LOG_INFO(kCaptureHealthLog, "[CAPTURE_HEALTH] running={} devices={} startup_error={}",
             running && running->is_running(), list->items.size(), optional_text(capturer.startup_error()));
    for (const auto& stats : list->items) {
        LOG_INFO(kCaptureHealthLog,
                 "[CAPTURE_DEVICE] device={} name={} active={} frames={} tcp_payloads={} queue_drops={} error={}",
                 platform::debug_quoted(stats->display_name), platform::debug_quoted(stats->name),
                 stats->worker_active.load(), stats->packets_seen.load(), stats->segments_parsed.load(),
                 stats->channel_drops.load(), optional_text(stats->last_error.get()));
        LOG_INFO(kCaptureHealthLog,
                 "[CAPTURE_STATS] device={} available={} received={} driver_drops={} interface_drops={} filter={} "
                 "error={}",
                 platform::debug_quoted(stats->display_name), stats->stats_available.load(),
                 stats->driver_received.load(), stats->driver_drops.load(), stats->interface_drops.load(),
                 optional_text(stats->filter_text.get()), optional_text(stats->stats_error.get()));
    }
}

bool has_port(const std::vector<platform::RemoteEndpoint>& endpoints, uint16_t port) {
    for (const auto& endpoint : endpoints) {
        if (endpoint.port == port) return true;
    }
    return false;
}

// The process that most likely holds the game connection: the one talking
// to the locked port, else the first with any remote endpoint, else the
// first game process.
std::optional<uint32_t> game_connection_pid(const GameDetection& game, std::optional<uint16_t> locked_port) {
    // Endpoints are asked for one process at a time, because a joint query would not show whose
    // they are. Take processes 10 and 20, where 10 has no connection and 20 talks to port 7000.
    // Both with port 7000 locked and with no lock the answer is 20. If neither has a connection it
    // is 10, the first one, and with no processes there is no answer.
    auto pids = game.find_game_processes(false);
    if (locked_port) {
        for (uint32_t pid : pids) {
            if (has_port(game.game_remote_endpoints({pid}), *locked_port)) return pid;
        }
    }
    for (uint32_t pid : pids) {
        if (!game.game_remote_endpoints({pid}).empty()) return pid;
    }
    if (!pids.empty()) return pids.front();
    return std::nullopt;
}

}  // namespace

// The functions are matched to the members by position, so their order here has to follow the
// declaration of GameDetection.
GameDetection system_game_detection() {
    return {
        [](bool log_details) { return platform::find_game_processes(log_details); },
        [] { return platform::find_game_window_title(); },
        [](const std::vector<uint32_t>& pids) { return platform::game_remote_endpoints(pids); },
        [] { return is_process_elevated(); },
    };
}

std::string format_endpoint_list(const std::vector<platform::RemoteEndpoint>& endpoints) {
    std::string text = "[";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("({}, {})", platform::format_ipv4(endpoints[i].ip), endpoints[i].port);
    }
    return text + "]";
}

void log_capture_health(const CaptureHealthInputs& inputs) {
    if (!logging::debug_logging_active()) return;
    const GameDetection& game = inputs.game;
    // Ping and route need the detector, the ping tracker and the store together. If one is
    // missing, the report ends after the connections, and the process is chosen without a locked
    // port.
    const bool combat_side = inputs.detector && inputs.ping && inputs.store;

    if (inputs.capturer) log_devices(*inputs.capturer);

    // Called for the details it logs, so the result is dropped. The later searches in this report
    // pass false, which keeps those details from being asked for again.
    game.find_game_processes(true);
    auto title = game.find_game_window_title();
    std::optional<uint16_t> locked_port;
    if (combat_side) locked_port = inputs.detector->locked_port();
    auto pid = game_connection_pid(game, locked_port);
    LOG_INFO(kCaptureHealthLog, "[GAME_DETECTION] npcap_dll={} admin={} window_title={} process_pid={}",
             inputs.capture_library_present, game.is_process_elevated(), optional_text(title), optional_number(pid));

    auto pids = game.find_game_processes(false);
    std::vector<platform::RemoteEndpoint> endpoints;
    // Without a game process the endpoints are not queried, and the connections line below still
    // appears, with "[]".
    if (!pids.empty()) {
        LOG_TRACE(kCaptureHealthPortsLog, "process_ports: AION2 PIDs = {}", platform::format_id_list(pids));
        endpoints = game.game_remote_endpoints(pids);
        if (endpoints.empty()) {
            LOG_TRACE(kCaptureHealthPortsLog, "process_ports: no ESTABLISHED remote connections found for PIDs {}",
                      platform::format_id_list(pids));
        } else {
            LOG_TRACE(kCaptureHealthPortsLog, "process_ports: AION2 remote connections: {}",
                      format_endpoint_list(endpoints));
        }
    }
    LOG_INFO(kCaptureHealthLog, "[GAME_CONNECTIONS] ipv4_established={}", format_endpoint_list(endpoints));

    if (!combat_side) return;
    // One time for both ping figures, so that they are judged against the same moment.
    const auto now = capture::PingTracker::Clock::now();
    LOG_INFO(kCaptureHealthLog, "[PING_STATUS] displayed_ms={} heartbeat_ms={}",
             optional_number(inputs.ping->current_ping(now)), optional_number(inputs.ping->last_echo_rtt(now)));
    const auto& detector = *inputs.detector;
    auto port = detector.locked_port();
    auto device = detector.device();
    auto preferred = detector.manual_device();
    auto owner = store::local_player_id_copy(*inputs.store);
    LOG_INFO(kCaptureHealthLog, "[CAPTURE_ROUTE] port={} device={} preferred={} owner={}", optional_number(port),
             optional_text(device), optional_text(preferred), optional_number(owner));
}

namespace {

// The first report comes at once. The wait starts after a report has ended, so reports lie a
// period plus their own duration apart. While debug logging is off the loop keeps turning, and
// switching it on takes effect at the next round. The shared pointer is held by value, which keeps
// the inputs alive across the waits.
asio::awaitable<void> capture_health_task(std::shared_ptr<const CaptureHealthInputs> inputs) {
    const long period_ms = static_cast<long>(std::chrono::milliseconds(kCaptureHealthPeriod).count());
    for (;;) {
        log_capture_health(*inputs);
        co_await common::sleep_ms(period_ms);
    }
}

}  // namespace

void run_capture_health(common::Runtime& runtime, CaptureHealthInputs inputs) {
    // On the blocking pool: a report reads /proc and asks the X server.
    asio::co_spawn(runtime.blocking_pool(),
                   capture_health_task(std::make_shared<const CaptureHealthInputs>(std::move(inputs))),
                   [](std::exception_ptr error) {
                       // An exception that leaves a report ends the loop as well: it is reported
                       // here and the task is not started again.
                       if (error) common::report_exception(error);
                   });
}

}  // namespace app
