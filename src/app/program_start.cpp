/*
 * Brings the program up in one pass on the thread that later runs the event loop. build_app_state
 * makes the shared record, hand_over_state registers it with the handle, and the later steps take
 * the store, name tables, port detector and ping tracker from it. Captured segments go from the
 * capturer through one shared channel to the dispatcher thread. The run ends in success, in the
 * tray's error, or in a panic where a vital part cannot start.
 */
#include "app/program_start.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/boss_skill_names.h"
#include "app/capture_health.h"
#include "app/fight_save_wiring.h"
#include "app/flow_wiring.h"
#include "app/hotkey_actions.h"
#include "app/merchant_startup.h"
#include "app/npcap_notice.h"
#include "app/obs_commands.h"
#include "app/overlay_startup.h"
#include "app/performance_commands.h"
#include "app/boss_schedule_sync.h"
#include "app/startup_files.h"
#include "app/ui_tick_wiring.h"
#include "app/upload_retry.h"
#include "capture/capture_library.h"
#include "capture/pcap_capturer.h"
#include "common/panic_hook.h"
#include "common/thread_name.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "platform/hotkeys.h"
#include "publish/obs_server.h"
#include "services/http_client.h"
#include "services/http_library.h"
#include "services/server_clock.h"

namespace app {
namespace {

// Detached: each thread lives as long as the process. One that cannot
// start leaves the program without a part it relies on.
void start_dedicated_thread(const char* what, const char* name, std::function<void()> body) {
    try {
        // The thread keeps `name` as a bare pointer, so callers must pass text that outlives it,
        // such as a string literal; `body` is moved in and owned by the thread.
        std::thread([name, body = std::move(body)] {
            common::set_thread_name(name);
            body();
        }).detach();
    } catch (const std::system_error& error) {
        common::panic(std::string(what) + " thread could not start: " + error.what());
    }
}

bool obs_server_running(publish::ObsSourceState& obs) {
    // The lock covers just the look at the pointer; the answer can be out of date once it is
    // released, which is enough for a log line.
    std::lock_guard lock(obs.server_lock);
    return obs.server != nullptr;
}

size_t running_capture_workers(const capture::PcapCapturer& capturer) {
    size_t count = 0;
    // Walks a snapshot of the statistics list, and reads each worker's flag atomically because
    // capture threads may be running.
    for (const auto& stats : capturer.stats_list()->snapshot()) {
        if (stats->worker_active.load()) ++count;
    }
    return count;
}

}  // namespace

Status start_program(AppHandle& app, ProgramOptions options) {
    // On the main thread before any other: the library's set-up is not
    // thread-safe. The program cannot run without it.
    if (auto ready = services::init_http_library(); !ready) common::panic(ready.error());
    StartupHandoff handoff = build_app_state(options.setup);

    // Before the hand-over, on the record about to be handed over: a page
    // server that cannot start switches its setting off for the next start.
    start_obs_source_at_startup(*handoff.state);
    LOG_INFO(kRootTarget, "[SETUP] streaming page {}", obs_server_running(handoff.state->obs) ? "on" : "off");

    hand_over_state(app, handoff);
    // Read after the hand-over, which swaps handoff.state for the state the handle already
    // manages, if there is one. Taken earlier, this could be a discarded record.
    const std::shared_ptr<AppState> state = handoff.state;
    // The event loop runs on this thread: a tray click or a page's change
    // never waits there for another process's settings lock.
    state->settings->set_event_loop_thread(std::this_thread::get_id());
    const config::Settings& settings = *state->settings;

    if (options.windows.build_tray_menu) {
        const auto language = settings.get_setting("vavUzuve.language");
        // Comes before the background tasks and dedicated threads below, so a tray error returns
        // before any of them holds a reference to `app`.
        if (auto tray = options.windows.build_tray_menu(app, language); !tray) {
            LOG_ERROR(kRootTarget, "[SETUP] tray: {}", tray.error());
            return tray;
        }
        LOG_INFO(kRootTarget, "[SETUP] tray built");
    } else {
        LOG_INFO(kRootTarget, "[SETUP] tray skipped: no window shell");
    }

    if (options.windows.start_restore_listener) {
        // Unlike the tray's error, a failure here is not returned to the caller but stops the
        // program at once.
        if (auto listener = options.windows.start_restore_listener(app); !listener) {
            common::panic("restore listener: " + listener.error());
        }
        LOG_INFO(kRootTarget, "[SETUP] restore listener started");
    }

    run_pet_map_overlay_task(app);
    LOG_INFO(kRootTarget, "[SETUP] pet-map overlay task started");
    apply_performance_profile(app);
    LOG_INFO(kRootTarget, "[SETUP] performance profile applied");
    run_performance_profile_loop(app);
    LOG_INFO(kRootTarget, "[SETUP] performance profile loop started");
    restore_overlays_at_startup(app);
    LOG_INFO(kRootTarget, "[SETUP] overlay restore task started");
    run_tool_dock_task(app);
    LOG_INFO(kRootTarget, "[SETUP] tool dock task started");
    // The detached threads here and below hold `app` by reference, so the handle must outlive
    // them; start_program returns while they are still running.
    start_dedicated_thread("merchant window", "merchant-window", [&app] { run_merchant_window_task(app); });
    LOG_INFO(kRootTarget, "[SETUP] merchant window thread started");
    // The capture's initialiser runs register_panel_tracker on this thread, so the tracker is
    // registered before its thread exists and before start-up goes on.
    start_dedicated_thread("panel tracker", "panel-tracker",
                           [&app, tracker = register_panel_tracker(app)] { run_panel_tracker(app, tracker); });
    LOG_INFO(kRootTarget, "[SETUP] panel tracker thread started");

    // An unset service address is passed on as empty text.
    services::run_clock_sync(app.runtime(), settings.get_setting(config::kServiceBaseUrlKey).value_or(""));
    LOG_INFO(kRootTarget, "[SETUP] clock synchronisation task started");

    auto boss_name_client = services::create_http_client();
    // The refresher gets a client of its own, apart from the one build_app_state put into the
    // state.
    if (!boss_name_client) common::panic("boss-name refresher: " + boss_name_client.error());
    run_boss_name_refresher(app, std::move(*boss_name_client), state->boss_names);
    LOG_INFO(kRootTarget, "[SETUP] boss-name refresher started");

    if (options.windows.place_main_window) {
        const auto x = settings.get_setting("window.x");
        const auto y = settings.get_setting("window.y");
        // The step receives views of these two local values, so they are valid only during the
        // call; a position that was never saved is passed as absent.
        options.windows.place_main_window(app, x, y);
        LOG_INFO(kRootTarget, "[SETUP] main window placed (window.x={} window.y={})", x.value_or("-"),
                 y.value_or("-"));
    }

    // The same names serve the check below and the capturer, so both look for the same library.
    const std::vector<std::string> library_names =
        options.capture_library_names.value_or(capture::default_capture_library_names());
    // Only a presence check: the handle goes at once and the capture start
    // loads the library again for itself.
    const bool library_present = capture::load_wpcap_library(library_names).has_value();
    if (!library_present) {
        LOG_ERROR(kRootTarget, "Npcap is not installed — packet capture disabled");
        notify_npcap_missing(app);
    }
    LOG_INFO(kRootTarget, "[SETUP] capture library {}", library_present ? "present" : "missing");

    // The single link between capture and dispatcher. Both sides share ownership, so the channel
    // stays alive whichever of them lets go first.
    auto channel = std::make_shared<capture::SegmentChannel>(capture::kSegmentChannelCapacity);
    auto capturer = std::make_shared<capture::PcapCapturer>(channel, state->port_detector, library_names);
    // Registered even when the library is missing, so that a lookup by type still finds a
    // capturer, though one that was not started.
    app.manage<capture::PcapCapturer>(capturer);
    if (library_present) {
        capture::start_capture(*capturer);
        LOG_INFO(kRootTarget, "[SETUP] capture started: {} capture threads, segment channel of {}",
                 running_capture_workers(*capturer), channel->capacity());
    } else {
        LOG_INFO(kRootTarget, "[SETUP] capture not started, segment channel of {}", channel->capacity());
    }

    // The health task runs in both cases and is told whether the library is there, so it can tell
    // missing capture from silent capture.
    CaptureHealthInputs health;
    health.capturer = capturer;
    health.capture_library_present = library_present;
    health.detector = state->port_detector;
    health.ping = state->ping;
    health.store = state->store;
    run_capture_health(app.runtime(), std::move(health));
    LOG_INFO(kRootTarget, "[SETUP] capture health task started (library present: {})", library_present);

    // Copies the skill ids out of `handoff`. This must stay ahead of the dispatcher's inputs,
    // which move the same set away; in the opposite order the merchant would read a moved-from
    // set.
    MerchantRuntimeInputs merchant{state->store, state->language_tables, state->npc_names,
                                   state->ping,  state->port_detector,   handoff.dot_skill_ids};
    merchant.pipe_folder = options.instance_folder;
    // The same fallback as in build_app_state: without a given resource folder, the program's own
    // folder is used.
    merchant.resource_folder = options.setup.resource_folder ? options.setup.resource_folder : executable_folder();
    // The lambda is mutable because a captured value is const otherwise, and moving it on would
    // then turn into a copy.
    start_dedicated_thread("merchant runtime", "merchant-run",
                           [&app, merchant = std::move(merchant)]() mutable { run_merchant_runtime(app, std::move(merchant)); });
    LOG_INFO(kRootTarget, "[SETUP] merchant runtime thread started");

    // The dispatcher blocks on the channel, so it gets a thread of its own.
    DispatcherInputs dispatcher{state->store,         state->language_tables, state->npc_names,
                                state->port_detector, state->ping,            std::move(handoff.dot_skill_ids)};
    // The channel is captured by copy of its shared pointer, which keeps it alive after
    // start_program returns and its local `channel` is gone.
    start_dedicated_thread("capture dispatcher", "dispatcher", [channel, dispatcher = std::move(dispatcher)]() mutable {
        run_capture_dispatcher(channel, std::move(dispatcher));
    });
    LOG_INFO(kRootTarget, "[SETUP] capture dispatcher started");

    // Published before the hotkey thread starts, so the bindings are in place by the time it runs.
    const uint64_t generation = platform::publish_hotkey_bindings(startup_hotkey_bindings(settings));
    auto hotkeys_running = std::make_shared<std::atomic<bool>>(false);
    // exchange sets the flag and gives its old value in one step, so it is already true when
    // run_hotkey_thread receives it. The shared pointer keeps the flag alive for that thread.
    if (!hotkeys_running->exchange(true)) {
        start_dedicated_thread("hotkey", "hotkeys", [&app, hotkeys_running] { run_hotkey_thread(app, hotkeys_running); });
    }
    LOG_INFO(kRootTarget, "[SETUP] hotkeys published (generation {}), hotkey thread started", generation);

    retry_pending_uploads(app, state->data_folder, state->language_tables);
    LOG_INFO(kRootTarget, "[SETUP] upload retry task started");
    run_shared_boss_schedules(app);
    LOG_INFO(kRootTarget, "[SETUP] shared boss schedules task started");
    start_ui_tick_loop(app);
    LOG_INFO(kRootTarget, "[SETUP] tick loop started");
    finalise_fight(app);
    LOG_INFO(kRootTarget, "[SETUP] fight save task started");

    LOG_INFO(kRootTarget, "[SETUP] start-up complete");
    // An empty Status means success; failures after the tray step either panic or are only logged.
    return {};
}

}  // namespace app
