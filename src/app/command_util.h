#pragma once
// Small helpers the command bodies of this folder share.

#include <memory>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "common/json.h"
#include "common/result.h"

namespace app {

// Text from the system or the game may not be UTF-8: it is answered with
// replacement characters rather than failing.
inline std::string lenient_json(const common::json::Json& value) {
    return value.dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
}

inline Result<std::string> missing_state(const CommandCall& call) {
    return fail(argument_error(call.command, "state", "state not managed"));
}

inline std::string null_answer() { return std::string(kNullAnswer); }

// The managed app state, whatever parts of it are set.
inline Result<std::shared_ptr<AppState>> app_state_of(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state) return fail(argument_error(call.command, "state", "state not managed"));
    return state;
}

}  // namespace app
