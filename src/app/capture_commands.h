#pragma once
// The pages' view of the capture and their few controls over it: capture
// status, the game window's title, a reset of automatic detection, the
// device list and the manual device choice. The bodies take their inputs
// explicitly; the command rows find them in the managed state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "common/result.h"

namespace capture {
class CombatPortDetector;
}

namespace capture {
class PingTracker;
}
namespace store {
struct StoreLock;
}  // namespace store

namespace app {

// {"locked", "port", "device", "ip", "localPlayerId"} as JSON text; the
// address is the device text, or "127.0.0.1" while no flow is confirmed.
std::string get_capture_status(const capture::CombatPortDetector& detector, store::StoreLock& store);

// The game window's title as a JSON text, or null.
std::string get_aion2_window_title(const std::optional<std::string>& title);

// Forgets the confirmed flow (the dispatcher then drops its flows too) and
// the ping history.
void reset_auto_detection(capture::CombatPortDetector& detector, capture::PingTracker& ping);

// Display names of the devices that have an address, in library order, from
// a library loaded for this listing alone; empty when it cannot be loaded or
// listed.
std::vector<std::string> get_available_devices(const std::vector<std::string>& library_names);

// Blank means automatic capture on every device; otherwise the name, trimmed.
void set_manual_device(capture::CombatPortDetector& detector, std::string_view device);

// The command rows.
Result<std::string> get_capture_status_command(const CommandCall& call);
Result<std::string> get_aion2_window_title_command(const CommandCall& call);
Result<std::string> reset_auto_detection_command(const CommandCall& call);
Result<std::string> get_available_devices_command(const CommandCall& call);
Result<std::string> set_manual_device_command(const CommandCall& call);

}  // namespace app
