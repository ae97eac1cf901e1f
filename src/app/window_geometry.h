#pragma once
// Size and place of one window through the window shell. Physical pixels
// unless a name says logical; every operation may fail with the shell's
// error text.

#include <cstdint>
#include <optional>

#include "common/result.h"

namespace app {

struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A window's place and size on the screen.
struct WindowRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PhysicalPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

class WindowGeometry {
public:
    virtual ~WindowGeometry() = default;
    virtual Result<double> scale_factor() = 0;
    // None when the window is on no known monitor.
    virtual Result<std::optional<MonitorRect>> current_monitor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Status set_inner_size_logical(double width, double height) = 0;
    virtual Result<PhysicalPoint> outer_position() = 0;
    virtual Status set_outer_position(PhysicalPoint point) = 0;
};

}  // namespace app
