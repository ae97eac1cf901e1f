/*
 * Answers the pages' capture commands. The command functions at the end find the shared objects
 * and hand them to the plain functions above, which do the work. The port detector is the main
 * shared state: the status reads it, while the reset and the manual device choice change it.
 * Answers are JSON text, and commands with nothing to report answer null.
 */
#include "app/capture_commands.h"

#include "app/app_handle.h"
#include "app/command_util.h"
#include "capture/capture_library.h"
#include "capture/combat_port_detector.h"
#include "capture/pcap_capturer.h"
#include "capture/ping_tracker.h"
#include "platform/window_detector.h"
#include "store/identities.h"

namespace app {
namespace {

using common::json::Json;

}  // namespace

std::string get_capture_status(const capture::CombatPortDetector& detector, store::StoreLock& store) {
    auto port = detector.locked_port();
    auto device = detector.device();
    auto local_player = store::local_player_id_copy(store);
    Json answer = {
        {"locked", port.has_value()},
        {"port", port ? Json(*port) : Json(nullptr)},
        {"device", device.value_or("")},
        {"ip", device.value_or("127.0.0.1")},
        {"localPlayerId", local_player ? Json(*local_player) : Json(nullptr)},
    };
    return lenient_json(answer);
}

// A window with an empty title still answers an empty JSON string; null means that there is no
// title at all.
std::string get_aion2_window_title(const std::optional<std::string>& title) {
    if (!title) return std::string(kNullAnswer);
    return lenient_json(Json(*title));
}

void reset_auto_detection(capture::CombatPortDetector& detector, capture::PingTracker& ping) {
    capture::reset_port_detector(detector);
    detector.bump_reset_generation();
    capture::reset_ping_tracker(ping);
}

std::vector<std::string> get_available_devices(const std::vector<std::string>& library_names) {
    std::vector<std::string> names;
    auto library = capture::load_capture_library(library_names);
    if (!library) return names;
    auto devices = capture::list_capture_devices(**library);
    if (devices) {
        for (const auto& device : *devices) {
            // The name is stored as a string of its own, so it stays valid after the library is
            // released below. Devices without an address are left out.
            if (device.has_addresses) names.push_back(capture::display_name(device));
        }
    }
    // Released here, before the answer: this listing's reference only.
    library->reset();
    return names;
}

void set_manual_device(capture::CombatPortDetector& detector, std::string_view device) {
    capture::set_manual_device_value(detector, std::string(device));
}

Result<std::string> get_capture_status_command(const CommandCall& call) {
    auto detector = call.app.state<capture::CombatPortDetector>();
    auto store = call.app.state<store::StoreLock>();
    if (!detector || !store) return missing_state(call);
    return get_capture_status(*detector, *store);
}

Result<std::string> get_aion2_window_title_command(const CommandCall&) {
    return get_aion2_window_title(platform::find_game_window_title());
}

Result<std::string> reset_auto_detection_command(const CommandCall& call) {
    auto detector = call.app.state<capture::CombatPortDetector>();
    auto ping = call.app.state<capture::PingTracker>();
    // Both objects are checked before either is changed, so a missing one cannot leave a half-done
    // reset.
    if (!detector || !ping) return missing_state(call);
    reset_auto_detection(*detector, *ping);
    return std::string(kNullAnswer);
}

// A library that cannot be loaded gives an empty array, not an error, so the page cannot tell it
// from a machine without usable devices.
Result<std::string> get_available_devices_command(const CommandCall&) {
    return lenient_json(Json(get_available_devices(capture::default_capture_library_names())));
}

Result<std::string> set_manual_device_command(const CommandCall& call) {
    auto detector = call.app.state<capture::CombatPortDetector>();
    if (!detector) return missing_state(call);
    set_manual_device(*detector, call.args.get<std::string>("device"));
    return std::string(kNullAnswer);
}

}  // namespace app
