/*
 * Builds the capture path out of the handed-over state and returns while it runs in the
 * background. The capturer and the dispatcher share one segment channel, and the port detector
 * goes to the capturer, the health report and the dispatcher, so all three work on the same
 * object. Without the library the capturer is still created but not started.
 */
#include "app/capture_startup.h"

#include <thread>
#include <utility>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/capture_health.h"
#include "app/flow_wiring.h"
#include "app/npcap_notice.h"
#include "capture/capture_library.h"
#include "capture/pcap_capturer.h"
#include "logging/logger.h"

namespace app {

void start_capture_pipeline(AppHandle& app, const StartupHandoff& handoff) {
    const std::shared_ptr<AppState>& state = handoff.state;

    // The capture start loads the library again for itself.
    const bool library_present = capture::load_wpcap_library().has_value();
    if (!library_present) {
        LOG_ERROR(kRootTarget, "Npcap is not installed — packet capture disabled");
        notify_npcap_missing(app);
    }

    // Both holders, the capturer and the dispatcher thread, keep the channel alive through shared
    // ownership.
    auto channel = std::make_shared<capture::SegmentChannel>(capture::kSegmentChannelCapacity);
    auto capturer = std::make_shared<capture::PcapCapturer>(channel, state->port_detector);
    app.manage<capture::PcapCapturer>(capturer);
    if (library_present) capture::start_capture(*capturer);

    CaptureHealthInputs health;
    health.capturer = capturer;
    health.capture_library_present = library_present;
    health.detector = state->port_detector;
    health.ping = state->ping;
    health.store = state->store;
    run_capture_health(app.runtime(), std::move(health));

    // The dispatcher blocks on the channel, so it gets a thread of its own.
    DispatcherInputs inputs{state->store,         state->language_tables, state->npc_names,
                            state->port_detector, state->ping,            handoff.dot_skill_ids};
    // The lambda owns the channel and the inputs because this function returns at once; mutable
    // lets the inner std::move really move.
    std::thread([channel, inputs = std::move(inputs)]() mutable { run_capture_dispatcher(channel, std::move(inputs)); })
        .detach();
}

}  // namespace app
