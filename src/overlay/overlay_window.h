#pragma once
// The two native switches on which every lock, click-through and visibility
// rule of the overlay windows ends. Both post their change to the event-loop
// thread (run at once when called on it) and never wait for it; a failed
// change is logged there.

#include <atomic>
#include <string_view>

#include "common/result.h"
#include "platform/window_host.h"

namespace overlay {

inline constexpr const char* kOverlayWindowTarget = "movrix_dps_lib::platform::overlay_window";

// Lets mouse input pass through the window (`ignore`) or take it again; a
// window already that way is left alone. Fails only when the change cannot
// be posted.
Status set_overlay_ignore_mouse(platform::WindowHost& host, std::string_view label, bool ignore);

// Shows the window on top without activating it (restoring it when
// minimised), or takes it out of the top band and hides it. A change that
// cannot be posted is dropped.
void set_overlay_visible(platform::WindowHost& host, std::string_view label, bool visible);

// Whether the user last asked for the meter shown (true) or hidden; the
// tick's window rules read and clear it.
std::atomic<bool>& meter_show_request();

}  // namespace overlay
