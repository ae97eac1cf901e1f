#pragma once
// The capture part of the start-up: checks for the capture library, starts
// the capture threads, the capture health report and the capture dispatcher,
// and hands the capture components to the shell by type so that commands
// find them.

#include "app/setup.h"

namespace app {

class AppHandle;

// Returns once the threads and tasks are started; they live as long as the
// process. A missing capture library is logged and told to the pages; the
// rest still starts, so the state the commands read exists.
void start_capture_pipeline(AppHandle& app, const StartupHandoff& handoff);

}  // namespace app
