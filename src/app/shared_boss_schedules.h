#pragma once
// The field-boss timers of the current server, exchanged with the web
// service.

namespace app {

class AppHandle;

// Starts the exchange task.
void run_shared_boss_schedules(AppHandle& app);

}  // namespace app
