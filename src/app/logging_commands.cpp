/*
 * Connects the logging controls to the logging module. Commands that need the settings or the log
 * folder get both from logging_context, pass them on and answer with JSON text or the failure they
 * received. The debug status takes another path: debug_status fetches three independent states,
 * read_debug_status copies their values into a plain struct, and serialize_debug_status writes
 * that out. The recording watch is set up apart from the commands and is kept among the
 * application's states.
 */
#include "app/logging_commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_util.h"
#include "app/diagnostic_report.h"
#include "app/process_commands.h"
#include "app/setup.h"
#include "app/startup_files.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "logging/packet_recorder.h"
#include "platform/window_detector.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;

struct LoggingContext {
    logging::SettingsAccess settings;
    std::filesystem::path default_log_folder;
};

// Checks both the state and its settings, so a caller that has tested the result can use the
// context without further null checks. The application's data folder serves as the default log
// folder.
Result<LoggingContext> logging_context(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->settings) return fail(argument_error(call.command, "state", "state not managed"));
    return LoggingContext{settings_access(state->settings), state->data_folder};
}

// Kept among the app's states: dropped with them, it stops the telling.
struct RecordingChangeWatch {
    // The watch's type is erased, but a shared_ptr<void> still runs the deleter it was created
    // with, so releasing the last reference cleans up properly.
    std::shared_ptr<void> watch;
};

}  // namespace

// The callback keeps a reference to app, so the watch must not outlive it; managing the watch in
// that same app ties the two lifetimes together.
void tell_pages_of_recording_changes(AppHandle& app) {
    auto watch = logging::watch_recording_changes([&app] { app.emit(kPacketRecordingChangedEvent, "null"); });
    app.manage(std::make_shared<RecordingChangeWatch>(RecordingChangeWatch{std::move(watch)}));
}

// Each pointer may be null, which leaves its fields at their defaults: no detector means no port
// or device, no store means generation 0. The window title and the elevation are read regardless.
DebugStatus read_debug_status(const capture::CombatPortDetector* detector, const capture::PingTracker* ping,
                              const store::StoreLock* store) {
    DebugStatus status;
    if (detector) {
        status.port = detector->locked_port();
        status.device = detector->device();
    }
    if (ping) {
        // The ping arrives unsigned and is reported signed, so it is capped first: 3000000000
        // becomes 2147483647 instead of turning negative.
        if (auto current = ping->current_ping()) status.ping = static_cast<int32_t>(std::min<uint32_t>(*current, INT32_MAX));
    }
    if (store) status.damage_generation = static_cast<int64_t>(store->data.damage_generation.load());
    status.game_window = platform::find_game_window_title();
    status.is_admin = is_process_elevated();
    return status;
}

std::string serialize_debug_status(const DebugStatus& status) {
    // An empty optional becomes JSON null, so its key is still present in the answer.
    auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    // The object's keys are kept in byte order.
    Json answer = {
        {"aion2Window", optional(status.game_window)},
        {"damageGeneration", status.damage_generation},
        {"device", optional(status.device)},
        {"isAdmin", status.is_admin},
        {"ping", optional(status.ping)},
        {"port", optional(status.port)},
    };
    return lenient_json(answer);
}

Result<std::string> set_debug_logging_command(const CommandCall& call) {
    auto context = logging_context(call);
    if (!context) return fail(context.error());
    auto folder = logging::set_debug_logging(context->settings, context->default_log_folder,
                                             call.args.get<bool>("enabled"));
    if (!folder) return fail(folder.error());
    // Reached only once the switch has succeeded; a failed switch returns above and leaves this
    // state as it was.
    forget_recording_debug_log(context->settings);
    return lenient_json(Json(*folder));
}

Result<std::string> set_debug_log_dir_command(const CommandCall& call) {
    auto context = logging_context(call);
    if (!context) return fail(context.error());
    auto folder = logging::set_debug_log_dir(context->settings, context->default_log_folder,
                                             call.args.get<std::string>("dir"));
    if (!folder) return fail(folder.error());
    return lenient_json(Json(*folder));
}

Result<std::string> get_default_log_dir(const CommandCall& call) {
    auto context = logging_context(call);
    if (!context) return fail(context.error());
    return lenient_json(Json(logging::path_text_lossy(context->default_log_folder)));
}

// Needs no application state. When the folder cannot be determined the answer is an empty string,
// not a failure.
Result<std::string> get_exe_dir(const CommandCall&) {
    auto folder = executable_folder();
    return lenient_json(Json(folder ? logging::path_text_lossy(*folder) : std::string()));
}

Result<std::string> set_trace_category_command(const CommandCall& call) {
    auto context = logging_context(call);
    if (!context) return fail(context.error());
    logging::set_trace_category(context->settings, call.args.get<std::string>("category"),
                                call.args.get<bool>("enabled"));
    return std::string(kNullAnswer);
}

// Answers null, not the folder as the debug log switch does; pages learn of a started or stopped
// recording from the change event.
Result<std::string> set_packet_logging_command(const CommandCall& call) {
    auto context = logging_context(call);
    if (!context) return fail(context.error());
    auto switched =
        logging::set_packet_logging(context->settings, context->default_log_folder, call.args.get<bool>("enabled"));
    if (!switched) return fail(switched.error());
    return std::string(kNullAnswer);
}

// The three shared pointers stay in locals so that the raw pointers handed on remain valid during
// the read. A state that is not managed gives a null pointer, which the reader accepts, so its
// absence is no failure.
Result<std::string> debug_status(const CommandCall& call) {
    auto detector = call.app.state<capture::CombatPortDetector>();
    auto ping = call.app.state<capture::PingTracker>();
    auto store = call.app.state<store::StoreLock>();
    return serialize_debug_status(read_debug_status(detector.get(), ping.get(), store.get()));
}

}  // namespace app
