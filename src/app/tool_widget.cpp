/*
 * Fits a widget's window to the content size its page asks for. The request is checked first, then
 * bounded by the monitor in logical pixels, and the window is resized only when the difference is
 * noticeable. When the page also chose a width, the window is moved back inside the monitor, which
 * is worked out in physical pixels. The command wraps the real window so that the same routine
 * sees the work area in place of the full monitor.
 */
#include "app/tool_widget.h"

#include <algorithm>
#include <cmath>

#include "app/app_handle.h"
#include "app/window_geometry.h"
#include "overlay/tool_windows.h"

namespace app {
namespace {

constexpr double kMinWidth = 280.0;
constexpr double kMaxWidth = 2400.0;
constexpr double kMaxSidebar = 320.0;
constexpr double kMinHeight = 100.0;
constexpr double kMonitorMargin = 24.0;
constexpr double kHeightWithoutMonitor = 960.0;
constexpr double kResizeSlack = 1.0;

// The negated test also catches NaN, which becomes 0. Converting an out-of-range double to an
// integer is undefined, so large values stop at the maximum.
uint32_t to_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Keeps [x, x + extent) inside [start, start + span) where it fits, else at start.
int32_t clamp_into(int32_t x, int32_t start, uint32_t span, uint32_t extent) {
    // Worked in 64 bits so that start plus span cannot overflow. With start 0, span 1920 and
    // extent 400, an x of 1800 becomes 1520. The unsigned subtraction runs only when the extent
    // fits, as it would wrap otherwise.
    const int64_t low = start;
    const int64_t high = span < extent ? low : low + static_cast<int64_t>(span - extent);
    return static_cast<int32_t>(std::clamp<int64_t>(x, low, high));
}

}  // namespace

Result<std::string> fit_tool_widget(WindowGeometry& window, const WidgetFitRequest& request,
                                    std::atomic<uint32_t>& sidebar_width) {
    const bool mini_checklist = request.label == "tool_miniChecklist";
    if ((!mini_checklist && request.label != "tool_activities") || !std::isfinite(request.height)) {
        return fail("Invalid widget size");
    }
    // Widths outside the limits are refused, whereas a finite height is later clamped into range.
    if (request.width && !(std::isfinite(*request.width) && *request.width >= kMinWidth && *request.width <= kMaxWidth))
        return fail("Invalid widget width");
    if (request.sidebar_width &&
        !(std::isfinite(*request.sidebar_width) && *request.sidebar_width >= 0.0 && *request.sidebar_width <= kMaxSidebar))
        return fail("Invalid widget width");
    if ((request.width || request.sidebar_width) && !mini_checklist) return fail("Invalid widget width");

    double scale = window.scale_factor().value_or(1.0);
    if (!(std::isfinite(scale) && scale > 0)) scale = 1.0;
    auto monitor_read = window.current_monitor();
    // A plain copy and a pointer to it: GCC reads the optional's copy as
    // maybe uninitialised below.
    MonitorRect monitor_copy{};
    const MonitorRect* monitor = nullptr;
    if (monitor_read && *monitor_read) {
        monitor_copy = **monitor_read;
        monitor = &monitor_copy;
    }
    // A monitor 1080 pixels high at scale 1.5 gives 720 logical pixels, less the margin 696. The
    // next line keeps the limit from falling below the minimum height on a tiny monitor.
    double max_height = monitor ? monitor->height / scale - kMonitorMargin : kHeightWithoutMonitor;
    max_height = std::max(max_height, kMinHeight);

    auto inner = window.inner_size();
    if (!inner) return fail(inner.error());
    const double current_width = inner->width / scale;
    const double current_height = inner->height / scale;

    const double height = std::min(std::max(std::ceil(request.height), kMinHeight), max_height);
    double width = request.width.value_or(current_width);
    if (monitor) width = std::min(width, monitor->width / scale);
    // Applied after the monitor's limit, so the minimum wins on a narrow monitor: 300 pixels at
    // scale 2 give 150, raised to 280.
    width = std::max(width, kMinWidth);

    if (request.sidebar_width) {
        // The sidebar may only use what the width has beyond the minimum: at width 400, a
        // requested 200 is cut to 120.
        const double sidebar = std::min(*request.sidebar_width, std::max(width - kMinWidth, 0.0));
        sidebar_width.store(to_u32(std::round(sidebar)));
    }
    // Whole physical pixels rarely match a logical size exactly. At scale 1.25 a height of 301
    // needs 376.25 pixels; a window given 376 reads back as 300.8, and without the slack each
    // request would resize it again.
    if (std::abs(current_height - height) > kResizeSlack || std::abs(current_width - width) > kResizeSlack) {
        if (auto resized = window.set_inner_size_logical(width, height); !resized) return fail(resized.error());
    }
    // A change of height alone never moves the window.
    if (!request.width) return std::string(kNullAnswer);

    auto position = window.outer_position();
    if (!position || !monitor) return std::string(kNullAnswer);
    // Rounded up so that a fraction of a pixel cannot stick out past the monitor's edge.
    const uint32_t physical_width = to_u32(std::ceil(width * scale));
    const uint32_t physical_height = to_u32(std::ceil(height * scale));
    const PhysicalPoint placed{clamp_into(position->x, monitor->x, monitor->width, physical_width),
                               clamp_into(position->y, monitor->y, monitor->height, physical_height)};
    if (placed == *position) return std::string(kNullAnswer);
    if (auto moved = window.set_outer_position(placed); !moved) return fail(moved.error());
    return std::string(kNullAnswer);
}

namespace {

// The limits are the monitor's work area (the screen minus panels) when the
// shell knows it.
class WorkAreaGeometry final : public WindowGeometry {
public:
    WorkAreaGeometry(std::unique_ptr<WindowGeometry> window, std::optional<MonitorRect> work_area)
        : window_(std::move(window)), work_area_(work_area) {}
    Result<double> scale_factor() override { return window_->scale_factor(); }
    Result<std::optional<MonitorRect>> current_monitor() override {
        // A known work area answers without asking the wrapped window; its position and size take
        // part in the final placement as well as in the limits.
        if (work_area_) return work_area_;
        return window_->current_monitor();
    }
    Result<PhysicalSize> inner_size() override { return window_->inner_size(); }
    Status set_inner_size_logical(double width, double height) override {
        return window_->set_inner_size_logical(width, height);
    }
    Result<PhysicalPoint> outer_position() override { return window_->outer_position(); }
    Status set_outer_position(PhysicalPoint point) override { return window_->set_outer_position(point); }

private:
    std::unique_ptr<WindowGeometry> window_;
    std::optional<MonitorRect> work_area_;
};

}  // namespace

// The label comes from the call and not from the arguments, so a page can resize only its own
// window. The request merely views that label, which is fine because the fit finishes before the
// call returns.
Result<std::string> fit_tool_widget_command(const CommandCall& call) {
    auto geometry = call.app.window_geometry(call.window_label);
    if (!geometry) return fail("webview window not found: " + std::string(call.window_label));
    auto state = call.app.window_state(call.window_label);
    auto window = std::make_unique<WorkAreaGeometry>(std::move(geometry),
                                                     state ? state->work_area : std::nullopt);
    const WidgetFitRequest request{
        .label = call.window_label,
        .height = call.args.get<double>("height"),
        .width = call.args.get_optional<double>("width"),
        .sidebar_width = call.args.get_optional<double>("sidebarWidth"),
    };
    return fit_tool_widget(*window, request, overlay::mini_checklist_sidebar_width());
}

}  // namespace app
