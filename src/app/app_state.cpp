#include "app/app_state.h"

#include "analysis/dps_calculator.h"
#include "app/app_handle.h"
#include "common/panic_hook.h"

namespace app {

// Out of line: the members' types are complete only where the state is built.
AppState::AppState() = default;
AppState::~AppState() = default;

std::shared_ptr<AppState> app_state(const AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state) common::panic("application state is not managed yet");
    return state;
}

}  // namespace app
