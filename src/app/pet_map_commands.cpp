/*
 * Runs the pet map overlay: a repeating task and the page's commands both act through
 * `pet_map_hooks`, or straight on the window through the app handle. The hooks are rebuilt for
 * each pass and command from the tool and assist hooks, while the task's own state lives in its
 * coroutine across passes. The lock setting is checked before a mouse drag or resize starts.
 */
#include "app/pet_map_commands.h"

#include <mutex>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assist_overlay.h"
#include "app/command_util.h"
#include "app/overlay_commands.h"
#include "app/tool_commands.h"
#include "app/ui_tick_wiring.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "platform/x_desktop.h"
#include "publish/performance_profile.h"
#include "store/pet_map_snapshot.h"

namespace app {
namespace {

constexpr std::chrono::milliseconds kPetMapPass{100};

bool alt_held_now() {
    static std::mutex mutex;
    // One desktop object serves both the task and the lock command, so the mutex keeps their
    // queries apart. When the desktop is not available, Alt counts as not held.
    static platform::XDesktop x;
    std::lock_guard lock(mutex);
    return x.available() && x.alt_held();
}

asio::awaitable<void> pet_map_task(AppHandle* app) {
    overlay::PetMapTaskState state;
    bool idle = false;
    for (;;) {
        // The wait follows from the previous pass: 100 ms after a busy one, `kPetMapIdlePass`
        // after an idle one. `idle` starts false, so the first wait is the 100 ms one.
        co_await sleep_to_shared_point(idle ? overlay::kPetMapIdlePass : kPetMapPass);
        const auto hooks = pet_map_hooks(*app);
        overlay::pet_map_pass(hooks, state);
        idle = overlay::pet_map_idle(hooks);
    }
}

}  // namespace

std::string pet_map_snapshot_json(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state || !state->store) {
        store::PetMapSnapshot pending;
        // With no store yet the page still gets a well-formed snapshot, marked as waiting for the
        // identity.
        pending.pending_identity = true;
        return store::serialize_pet_map_snapshot(pending);
    }
    return store::serialize_pet_map_snapshot(store::pet_map_snapshot(*state->store));
}

overlay::PetMapHooks pet_map_hooks(AppHandle& app) {
    auto tools = tool_hooks(app);
    overlay::PetMapHooks hooks{.locks = tools.locks};
    auto* settings = tools.settings;
    // Missing settings count as maps enabled. The lambda holds a plain pointer, so the hooks must
    // not outlive the settings.
    hooks.maps_enabled = [settings] { return !settings || publish::is_feature_enabled(*settings, "maps"); };
    hooks.game_rect = tools.game_rect;
    // Captures a copy of the tool hooks, since `tools` itself ends with this function.
    hooks.game_or_own_foreground = [tools] { return overlay::game_or_own_in_front(tools); };
    hooks.left_button_held = tools.left_button_held;
    hooks.alt_held = alt_held_now;
    hooks.input_passes = assist_hooks(app).input_passes;
    hooks.snapshot_json = [&app] { return pet_map_snapshot_json(app); };
    return hooks;
}

Result<std::string> set_pet_map_overlay_command(const CommandCall& call) {
    auto done = overlay::set_pet_map_overlay_enabled(pet_map_hooks(call.app), call.args.get<bool>("enabled"));
    if (!done) return fail(done.error());
    return null_answer();
}

Result<std::string> pet_map_overlay_ready_command(const CommandCall& call) {
    // The ready mark is set only when the call comes from the overlay's own window; another window
    // gets the same empty answer and changes nothing.
    if (call.window_label == overlay::kPetMapLabel) overlay::pet_map_page_ready().store(true);
    return null_answer();
}

Result<std::string> set_pet_map_overlay_lock_command(const CommandCall& call) {
    overlay::set_pet_map_locked(overlay_lock_hooks(call.app), call.args.get<bool>("locked"), alt_held_now());
    return null_answer();
}

Result<std::string> drag_pet_map_overlay_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    // A locked map refuses the drag quietly, with the empty answer rather than an error. Missing
    // settings count as unlocked.
    if (state && state->settings && state->settings->flag(overlay::kPetMapLockedKey)) return null_answer();
    if (!call.app.has_window(overlay::kPetMapLabel)) return null_answer();
    // Recorded before the window system is asked to move the window, so the time is already there
    // when the move begins. Resizing records none.
    overlay::record_pet_map_drag_start(std::chrono::steady_clock::now());
    if (auto started = call.app.begin_move_drag(overlay::kPetMapLabel); !started) return fail(started.error());
    return null_answer();
}

Result<std::string> resize_pet_map_overlay_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (state && state->settings && state->settings->flag(overlay::kPetMapLockedKey)) return null_answer();
    if (!call.app.has_window(overlay::kPetMapLabel)) return null_answer();
    if (auto started = call.app.begin_resize_drag(overlay::kPetMapLabel); !started) return fail(started.error());
    return null_answer();
}

Result<std::string> expand_pet_map_command(const CommandCall& call) {
    if (auto opened = open_tool(call.app, "pets", std::nullopt); !opened) return fail(opened.error());
    return null_answer();
}

void start_pet_map_task(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(pet_map_task(&app));
}

}  // namespace app
