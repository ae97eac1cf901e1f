#pragma once
// The window shell's geometry interface, under the names the app layer uses.

#include "platform/window_host.h"

namespace app {

using platform::MonitorRect;
using platform::PhysicalPoint;
using platform::PhysicalSize;
using platform::WindowRect;
using platform::WindowGeometry;

}  // namespace app
