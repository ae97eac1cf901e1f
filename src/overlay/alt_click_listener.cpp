#include "overlay/alt_click_listener.h"

#include "logging/logger.h"

namespace overlay {

void start_alt_click_listener(const LockHooks&) {
    LOG_DEBUG("movrix_dps_lib::platform::locked_click::native", "[LOCK] Alt-click listener not available in this build");
}

}  // namespace overlay
