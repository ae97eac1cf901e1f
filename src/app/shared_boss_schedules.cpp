#include "app/shared_boss_schedules.h"

namespace app {

void run_shared_boss_schedules(AppHandle&) {
    // The exchange with the web service is not built yet; the timers stay
    // those of this machine.
}

}  // namespace app
