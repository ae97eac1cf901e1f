#pragma once
// A periodic snapshot of the whole capture path in the debug log: capture
// state and per-device counters, the game's processes, window and remote
// endpoints, the ping and the route of the game flow. It changes nothing;
// it shows in a support report's log why a meter stays empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_ports.h"

namespace capture {
class PcapCapturer;
class CombatPortDetector;
}  // namespace capture

namespace capture {
class PingTracker;
}
namespace store {
struct StoreLock;
}  // namespace store

namespace common {
class Runtime;
}

namespace app {

// What the report asks of the machine about the game.
struct GameDetection {
    std::function<std::vector<uint32_t>(bool log_details)> find_game_processes;
    std::function<std::optional<std::string>()> find_game_window_title;
    std::function<std::vector<platform::RemoteEndpoint>(const std::vector<uint32_t>&)> game_remote_endpoints;
    std::function<bool()> is_process_elevated;
};

// The answers of /proc, the X server and the process's own rights.
GameDetection system_game_detection();

struct CaptureHealthInputs {
    std::shared_ptr<capture::PcapCapturer> capturer;
    bool capture_library_present = false;
    // The combat side; while any of them is missing the report stops after
    // the connection line, as it does before the application state exists.
    std::shared_ptr<capture::CombatPortDetector> detector;
    std::shared_ptr<capture::PingTracker> ping;
    std::shared_ptr<store::StoreLock> store;
    GameDetection game = system_game_detection();
};

inline constexpr auto kCaptureHealthPeriod = std::chrono::seconds(15);

// One report; does nothing while debug logging is off.
void log_capture_health(const CaptureHealthInputs& inputs);

// "[(1.2.3.4, 7777), (5.6.7.8, 443)]"; "[]" when empty.
std::string format_endpoint_list(const std::vector<platform::RemoteEndpoint>& endpoints);

// Starts the report task: at once, then every 15 s, for the life of the
// process.
void run_capture_health(common::Runtime& runtime, CaptureHealthInputs inputs);

}  // namespace app
