/*
 * Supplies the merchant code with its surroundings and runs it on two threads. Each thread body
 * fills a structure of callbacks from the application's settings, store and clocks, then hands
 * control over: one repeats passes of the window task until its token is gone, the other starts
 * the supervisor, which calls back to run a session for a helper connection. The callbacks hold
 * shared ownership of what they read, and the window side reaches the application only after
 * locking a weak token.
 */
#include "app/merchant_startup.h"

#include <thread>
#include <utility>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/flow_wiring.h"
#include "config/settings.h"
#include "common/clock.h"
#include "merchant/merchant_session.h"
#include "merchant/signals.h"
#include "merchant/state_document.h"
#include "merchant/supervisor.h"
#include "merchant/view.h"
#include "merchant/window_task.h"
#include "publish/performance_profile.h"
#include "services/server_clock.h"

namespace app {

namespace {

// The window host of the application while it lives. The thread outlives a
// test's application; once that is gone it asks nothing and the task ends.
class LiveWindows final : public platform::WindowHost {
public:
    LiveWindows(AppHandle& app, std::weak_ptr<MerchantWindowToken> alive) : app_(app), alive_(std::move(alive)) {}
    // Once the token is gone the list is empty, as if no window were open; the two methods below
    // answer false in the same case.
    std::vector<std::string> window_labels() override {
        auto state = alive_.lock();
        return state ? app_.window_labels() : std::vector<std::string>{};
    }
    bool has_window(std::string_view label) override {
        auto state = alive_.lock();
        return state && app_.has_window(label);
    }
    bool destroy_window(std::string_view label) override {
        auto state = alive_.lock();
        return state && app_.destroy_window(label);
    }

private:
    // A plain reference that does not keep the application alive, so every method locks alive_
    // before using it.
    AppHandle& app_;
    std::weak_ptr<MerchantWindowToken> alive_;
};

}  // namespace

void run_merchant_window_task(AppHandle& app) {
    std::shared_ptr<config::Settings> settings;
    store::StoreHandle store;
    if (const auto state = app.state<AppState>()) {
        settings = state->settings;
        store = state->store;
    }
    // Returns before a token is managed, so a token already there is not replaced by a task that
    // cannot run.
    if (!settings || !store) return;
    auto token = std::make_shared<MerchantWindowToken>();
    app.manage<MerchantWindowToken>(token);
    const std::weak_ptr<MerchantWindowToken> alive = token;
    // Leaves the application holding the token. If this local reference stayed, alive could never
    // expire and the loop at the end would not stop.
    token.reset();
    LiveWindows windows(app, alive);

    merchant::MerchantWindowDeps deps;
    deps.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    deps.wall_ms = [] { return common::unix_time_ms(); };
    deps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    // The settings are captured as a shared pointer by value here and in the callbacks below, so
    // they stay valid even if the application's states are dropped during a pass.
    deps.setting = [settings](std::string_view key) { return settings->get_setting(key); };
    deps.settings_revision = [settings] { return settings->revision(); };
    // The outcome of the wait is dropped; settings_revision is what tells whether something
    // changed.
    deps.wait_settings_change = [settings](uint64_t seen, std::chrono::milliseconds bound) {
        (void)settings->wait_for_change(seen, bound);
    };
    deps.feature_enabled = [settings](std::string_view label) {
        return publish::is_feature_enabled(*settings, label);
    };
    deps.clock_offset_ms = [] { return services::clock_offset_ms(); };
    deps.assemble = [store] { return merchant::assemble_merchant_state(*store); };
    // Points to a local object. It is declared before the task and so destroyed after it, an order
    // that must be kept.
    deps.windows = &windows;
    // An event raised after the token has gone is dropped without touching app.
    deps.emit = [&app, alive](std::string_view event, std::string_view payload) {
        if (auto live = alive.lock()) app.emit(event, payload);
    };
    // The token is checked between passes, so a pass under way completes before the thread ends.
    merchant::MerchantWindowTask task(std::move(deps));
    // The program's application lives as long as the process; only a
    // test's ends before.
    while (!alive.expired()) task.pass();
}

// The application is consulted only here at the start, for its settings; everything afterwards
// works from those and from the inputs, which are taken by value.
void run_merchant_runtime(AppHandle& app, MerchantRuntimeInputs inputs) {
    const auto state = app.state<AppState>();
    const std::shared_ptr<config::Settings> settings = state ? state->settings : nullptr;
    // Without settings the merchant counts as disabled. The session and the supervisor both get a
    // copy of this check, so they decide by the same rule; the settings are read anew on each
    // call.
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
    // No store gives no summary at all, which differs from a summary with zero offers. Of the
    // offers only their number is passed on.
    session.merchant_view = [store = inputs.store](int64_t now_ms) -> std::optional<merchant::StockViewSummary> {
        if (!store) return std::nullopt;
        const store::MerchantView view = merchant::current_merchant_view(*store, now_ms);
        return merchant::StockViewSummary{view.stock_complete, view.offers.size(), view.skins_known,
                                          view.pets_known};
    };
    session.record_signal = merchant::record_merchant_signal;

    // An absent pipe folder is passed as an empty path.
    merchant::SupervisorDeps deps =
        merchant::live_supervisor_deps(inputs.pipe_folder.value_or(std::filesystem::path()));
    deps.enabled = enabled;
    // Without settings these two callbacks stay as live_supervisor_deps made them.
    if (settings) {
        deps.settings_revision = [settings] { return settings->revision(); };
        deps.wait_settings_change = [settings](uint64_t seen, std::chrono::seconds bound) {
            (void)settings->wait_for_change(seen, bound);
        };
    }
    deps.resource_folder = [folder = inputs.resource_folder] { return folder; };
    // Takes over the finished session inputs, so every field must be filled before this point. The
    // lambda is not mutable, which keeps its copy const: each run starts from the same inputs.
    deps.run_session = [session = std::move(session)](merchant::HelperTransport transport, uint32_t game_pid) {
        merchant::run_merchant_session(std::move(transport), game_pid, session);
    };
    merchant::MerchantSupervisor(std::move(deps)).run_forever();
}

}  // namespace app
