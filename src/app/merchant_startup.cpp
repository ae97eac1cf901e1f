#include "app/merchant_startup.h"

#include <utility>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/flow_wiring.h"
#include "config/settings.h"
#include "merchant/merchant_session.h"
#include "merchant/supervisor.h"
#include "publish/performance_profile.h"
#include "services/server_clock.h"

namespace app {

void run_merchant_window_task(AppHandle&) {
    // The merchant tool windows are not built yet; the thread ends.
}

void run_merchant_runtime(AppHandle& app, MerchantRuntimeInputs inputs) {
    const auto state = app.state<AppState>();
    const std::shared_ptr<config::Settings> settings = state ? state->settings : nullptr;
    auto enabled = [settings] {
        return settings &&
               merchant::merchant_background_enabled(settings->get_setting("vavUzuve.cloudMerchantBackground"),
                                                     publish::is_feature_enabled(*settings, "merchant"));
    };

    merchant::SessionInputs session;
    session.store = inputs.store;
    session.decoding = game_decoding_handles(DispatcherInputs{inputs.store, inputs.language_tables, inputs.npc_names,
                                                              inputs.port_detector, inputs.ping, inputs.dot_skill_ids});
    session.ping = inputs.ping;
    session.port_detector = inputs.port_detector;
    session.enabled = enabled;
    session.clock_offset_ms = [] { return services::clock_offset_ms(); };
    session.game_tcp_connections = [] { return merchant::game_tcp_connections(); };
    // The merchant view and the merchant signals are wired once the merchant
    // state lands; until then a session never reports the stock "ready" and
    // drops the signals.

    merchant::SupervisorDeps deps =
        merchant::live_supervisor_deps(inputs.pipe_folder.value_or(std::filesystem::path()));
    deps.enabled = enabled;
    deps.resource_folder = [folder = inputs.resource_folder] { return folder; };
    deps.run_session = [session = std::move(session)](merchant::HelperTransport transport, uint32_t game_pid) {
        merchant::run_merchant_session(std::move(transport), game_pid, session);
    };
    merchant::MerchantSupervisor(std::move(deps)).run_forever();
}

}  // namespace app
