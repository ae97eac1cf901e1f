#pragma once
// The streaming page's commands and its switch-on at start-up.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

struct AppState;

// {"enabled": bool}: starts or stops the page server; answers the page's
// address either way and stores "vavUzuve.obsEnabled" only on success.
Result<std::string> configure_obs_source(const CommandCall& call);

// {"display": object of six keys, or an array of the six values in order}.
Result<std::string> set_obs_display(const CommandCall& call);

// When "vavUzuve.obsEnabled" is "true": starts the server; a failure is
// logged and the setting stored as "false".
void start_obs_source_at_startup(AppState& state);

}  // namespace app
