#pragma once
// The Alt-click listener: Alt + left click on a locked overlay unlocks it,
// and the locked merchant overlay takes clicks while Alt is held.

#include <cstddef>

#include "overlay/overlay_locks.h"

namespace overlay {

// Starts the listener's three threads (the Alt-hold poller, the unlock
// receiver and the grab thread); called once per process by the first
// registration of a lockable window. A grab that cannot be made is logged
// and ends the receiver; the poller goes on.
void start_alt_click_listener(const LockHooks& hooks);

// Stops and joins the listener's threads when they were started for
// `host`: the host is going away.
void stop_alt_click_listener(platform::WindowHost& host);

// What the receiver does with one slot: 0 unlocks the meter ("vavUzuve.locked"
// "false", "lock-unlock" to "main"), 1 the pet mini-map, 2 to 8 their tool
// window; any other value is ignored.
void unlock_overlay_slot(const LockHooks& hooks, size_t slot);

}  // namespace overlay
