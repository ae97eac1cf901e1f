#pragma once
// Alt + left click on a locked overlay: which overlay a press unlocks, and
// the grab that holds each such press until that is decided.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "common/result.h"
#include "platform/window_host.h"

namespace platform {

class XDesktop;

inline constexpr size_t kMerchantSlot = 6;  // never unlocked by Alt: Alt held makes it take clicks

// The slot an Alt-click at `point` unlocks: a locked, viewable, not hidden
// overlay whose frame holds the point and that is the first such window in
// the stacking order from the top, no window taking clicks there above it
// (at most 512 windows are looked at). None for the merchant overlay and
// whenever anything is unclear, also once `deadline` has passed; the click
// then passes.
std::optional<size_t> alt_click_target(
    XDesktop& desktop, PhysicalPoint point,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The grab thread's body on its own connection: Alt + left button is
// grabbed on the root (with the CapsLock and NumLock variants) and each
// press frozen until decided. A press with a target is consumed with its
// release, its slot's flag cleared and `on_unlock` called with the slot;
// every other press is replayed to the windows. Fails with the reason when
// the grab cannot be made; otherwise calls `on_grabbed` (when given) once
// the grab is in place and returns once `stop` is set. Between presses it
// waits on its connection and on `stop_fd`, which the stopper makes
// readable after setting `stop` (without one: at most 100 ms).
Status run_alt_click_grab(const std::atomic<bool>& stop, const std::function<void(size_t)>& on_unlock,
                          const std::function<void()>& on_grabbed = {}, int stop_fd = -1);

}  // namespace platform
