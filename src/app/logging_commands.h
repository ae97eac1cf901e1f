#pragma once
// The support page's logging controls and debug answers: the debug log file
// and its folder, trace categories, raw packet recording, the program's
// folder and the debug status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"

namespace capture {
class CombatPortDetector;
class PingTracker;
}  // namespace capture
namespace store {
struct StoreLock;
}

namespace app {

class AppHandle;

// Sent to the pages (null payload) whenever a packet recording starts or
// stops, wherever it was switched: the pages ask for the status again.
inline constexpr std::string_view kPacketRecordingChangedEvent = "packet-recording-changed";

// From now until the app's states are dropped.
void tell_pages_of_recording_changes(AppHandle& app);

// What `debug_status` reports; each member read on its own.
struct DebugStatus {
    std::optional<std::string> game_window;
    int64_t damage_generation = 0;
    std::optional<std::string> device;
    bool is_admin = false;
    std::optional<int32_t> ping;
    std::optional<uint16_t> port;
};

DebugStatus read_debug_status(const capture::CombatPortDetector* detector, const capture::PingTracker* ping,
                              const store::StoreLock* store);
// Members in byte order of their keys.
std::string serialize_debug_status(const DebugStatus& status);

Result<std::string> set_debug_logging_command(const CommandCall& call);
Result<std::string> set_debug_log_dir_command(const CommandCall& call);
Result<std::string> get_default_log_dir(const CommandCall& call);
Result<std::string> get_exe_dir(const CommandCall& call);
Result<std::string> set_trace_category_command(const CommandCall& call);
Result<std::string> set_packet_logging_command(const CommandCall& call);
Result<std::string> debug_status(const CommandCall& call);

}  // namespace app
