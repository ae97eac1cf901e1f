#pragma once
// The Alt-click listener: Alt + left click on a locked overlay unlocks it.

#include "overlay/overlay_locks.h"

namespace overlay {

// Starts the listener's threads; called once per process by the first
// registration of a lockable window. The listener itself is not built yet:
// until then a locked overlay is unlocked from its page or the settings.
void start_alt_click_listener(const LockHooks& hooks);

}  // namespace overlay
