/*
 * Checks how a size requested by a tool widget becomes a resize and a move of its window.
 * fit_tool_widget reads scale, monitor, size and position through the WindowGeometry interface;
 * the fake answers with fixed values and records what it is told to set, and the tests then read
 * those records. The accepted sidebar width leaves through an atomic that the caller passes in.
 * The last test goes through the command instead, where the app supplies the geometry and the work
 * area.
 */
#include "app/tool_widget.h"

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/forwarding_app.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/window_geometry.h"
#include "overlay/tool_windows.h"

namespace app {
namespace {

// Starts as a 300 by 400 window at (100, 100) on a 1920 by 1080 monitor. The scale is 1, so
// logical and physical sizes have the same numbers.
class FakeGeometry final : public WindowGeometry {
public:
    Result<double> scale_factor() override { return scale; }
    Result<std::optional<MonitorRect>> current_monitor() override { return monitor; }
    Result<PhysicalSize> inner_size() override { return size; }
    // Only records the request; size keeps its old value, so a second fit on the same fake starts
    // from 300 by 400 again.
    Status set_inner_size_logical(double width, double height) override {
        resized = {width, height};
        return {};
    }
    Result<PhysicalPoint> outer_position() override { return at; }
    Status set_outer_position(PhysicalPoint point) override {
        moved = point;
        return {};
    }

    double scale = 1.0;
    std::optional<MonitorRect> monitor = MonitorRect{0, 0, 1920, 1080};
    PhysicalSize size{300, 400};
    PhysicalPoint at{100, 100};
    // Empty until the window is resized, and moved likewise, so the tests can tell "not called"
    // from "called with the same value".
    std::optional<std::pair<double, double>> resized;
    std::optional<PhysicalPoint> moved;
};

// Having the request as a parameter type lets the tests write it in braces: label, height, width,
// sidebar width. The last two may be left out.
Result<std::string> fit(FakeGeometry& window, WidgetFitRequest request, std::atomic<uint32_t>& sidebar) {
    return fit_tool_widget(window, request, sidebar);
}

TEST(FitToolWidget, RejectsBadCallsBeforeTouchingTheWindow) {
    struct Bad {
        WidgetFitRequest request;
        const char* error;
    };
    const double nan = std::nan("");
    // The rows lie just outside the limits: width 280 to 2400, sidebar 0 to 320. "main" is no
    // widget at all, and tool_activities may set its height but no width, so even a reasonable 500
    // is refused.
    const std::vector<Bad> cases = {
        {{"main", 300}, "Invalid widget size"},
        {{"tool_miniChecklist", nan}, "Invalid widget size"},
        {{"tool_miniChecklist", 300, 279.9}, "Invalid widget width"},
        {{"tool_miniChecklist", 300, 2400.1}, "Invalid widget width"},
        {{"tool_miniChecklist", 300, 500, 320.5}, "Invalid widget width"},
        {{"tool_miniChecklist", 300, std::nullopt, -1}, "Invalid widget width"},
        {{"tool_activities", 300, 500}, "Invalid widget width"},
    };
    for (const auto& c : cases) {
        FakeGeometry window;
        // A recognisable start value: if it is still 7 afterwards, the sidebar was not stored
        // before the checks had passed.
        std::atomic<uint32_t> sidebar{7};
        auto answer = fit(window, c.request, sidebar);
        ASSERT_FALSE(answer) << c.request.label;
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_FALSE(window.resized || window.moved);
        EXPECT_EQ(sidebar.load(), 7u);
    }
}

TEST(FitToolWidget, HeightIsBoundedByLimitsAndMonitor) {
    struct Case {
        double height;
        std::optional<MonitorRect> monitor;
        double want;
    };
    // 37.2 is raised to the minimum of 100, and 420.1 is rounded up to 421 so that the content is
    // not cut off. 5000 is cut to the monitor's height less 24, so 1080 - 24 = 1056, or to 960
    // when no monitor is known.
    for (const auto& c : std::vector<Case>{{37.2, MonitorRect{0, 0, 1920, 1080}, 100},
                                           {420.1, MonitorRect{0, 0, 1920, 1080}, 421},
                                           {5000, MonitorRect{0, 0, 1920, 1080}, 1056},
                                           {5000, std::nullopt, 960}}) {
        FakeGeometry window;
        window.monitor = c.monitor;
        std::atomic<uint32_t> sidebar{0};
        ASSERT_TRUE(fit(window, {"tool_activities", c.height}, sidebar));
        ASSERT_TRUE(window.resized);
        EXPECT_EQ(window.resized->second, c.want);
        // Without a requested width the window's current 300 is passed on unchanged.
        EXPECT_EQ(window.resized->first, 300);
        EXPECT_FALSE(window.moved);  // no width given: never moved
    }
}

TEST(FitToolWidget, SmallChangesCauseNoResize) {
    FakeGeometry window;
    std::atomic<uint32_t> sidebar{0};
    // 400.6 rounds up to 401, one more than the present 400, and a difference that small is not
    // worth a resize.
    ASSERT_TRUE(fit(window, {"tool_activities", 400.6}, sidebar));
    EXPECT_FALSE(window.resized);
}

TEST(FitToolWidget, MiniChecklistWidthSidebarAndPlacement) {
    FakeGeometry window;
    window.at = {1700, 100};
    std::atomic<uint32_t> sidebar{0};
    // The right edge would be at 1700 + 500 = 2200, past the monitor's 1920, so the window moves
    // left to 1920 - 500 = 1420. The sidebar of 300 comes back as 220, which is 500 less the
    // smallest width of 280.
    ASSERT_TRUE(fit(window, {"tool_miniChecklist", 400, 500, 300}, sidebar));
    EXPECT_EQ(sidebar.load(), 220u);
    ASSERT_TRUE(window.resized);
    EXPECT_EQ(window.resized->first, 500);
    ASSERT_TRUE(window.moved);
    EXPECT_EQ(*window.moved, (PhysicalPoint{1420, 100}));

    // Wider than the monitor: pinned to its left edge.
    FakeGeometry wide;
    // A monitor left of the main one, covering x from -1000 to -200. The width of 2400 is allowed
    // as a request but cut to the monitor's 800, and the only place where that fits is x = -1000.
    // There is still room for the full sidebar of 320.
    wide.monitor = MonitorRect{-1000, 0, 800, 600};
    wide.at = {-500, 50};
    ASSERT_TRUE(fit(wide, {"tool_miniChecklist", 200, 2400, 320}, sidebar));
    EXPECT_EQ(wide.resized->first, 800);
    EXPECT_EQ(sidebar.load(), 320u);
    EXPECT_EQ(*wide.moved, (PhysicalPoint{-1000, 50}));

    // Bounds are inclusive.
    FakeGeometry edge;
    // Only acceptance is checked here: 280 and 2400 for the width and 0 for the sidebar are the
    // outermost valid values.
    ASSERT_TRUE(fit(edge, {"tool_miniChecklist", 400, 280, 0}, sidebar));
    ASSERT_TRUE(fit(edge, {"tool_miniChecklist", 400, 2400}, sidebar));
}

TEST(FitToolWidget, ShellFailuresAreAnswered) {
    // Everything but the inner size fails. The size is needed to see that 800 differs from the
    // present 400, so that a resize is attempted at all.
    class Failing final : public WindowGeometry {
    public:
        Result<double> scale_factor() override { return fail("no scale"); }
        Result<std::optional<MonitorRect>> current_monitor() override { return fail("no monitor"); }
        Result<PhysicalSize> inner_size() override { return PhysicalSize{300, 400}; }
        Status set_inner_size_logical(double, double) override { return fail("resize failed"); }
        Result<PhysicalPoint> outer_position() override { return fail("no position"); }
        Status set_outer_position(PhysicalPoint) override { return fail("move failed"); }
    } window;
    std::atomic<uint32_t> sidebar{0};
    auto answer = fit_tool_widget(window, {"tool_activities", 800}, sidebar);
    ASSERT_FALSE(answer);
    // The failed scale and monitor queries do not end the call; it carries on without them, and
    // the error answered is that of the resize.
    EXPECT_EQ(answer.error(), "resize failed");
}

// The command takes its limits from the monitor's work area (the screen
// without the desktop's panels) when the shell knows it.
TEST(FitToolWidget, TheCommandLimitsByTheWorkArea) {
    // The command receives a geometry it owns and destroys. This one only refers to the fake
    // inside the app, so the records remain readable after the call.
    class Forward final : public WindowGeometry {
    public:
        explicit Forward(FakeGeometry& to) : to_(to) {}
        Result<double> scale_factor() override { return to_.scale_factor(); }
        Result<std::optional<MonitorRect>> current_monitor() override { return to_.current_monitor(); }
        Result<PhysicalSize> inner_size() override { return to_.inner_size(); }
        Status set_inner_size_logical(double w, double h) override { return to_.set_inner_size_logical(w, h); }
        Result<PhysicalPoint> outer_position() override { return to_.outer_position(); }
        Status set_outer_position(PhysicalPoint point) override { return to_.set_outer_position(point); }

    private:
        FakeGeometry& to_;
    };
    class Windowed final : public testing::ForwardingApp {
    public:
        explicit Windowed(const std::filesystem::path& folder) : ForwardingApp(folder) {}
        std::unique_ptr<WindowGeometry> window_geometry(std::string_view label) override {
            // Other labels get no geometry, so the command has to ask for the window that called
            // it.
            if (label != "tool_miniChecklist") return nullptr;
            return std::make_unique<Forward>(geometry);
        }
        std::optional<platform::WindowState> window_state(std::string_view label) override {
            if (label != "tool_miniChecklist") return std::nullopt;
            platform::WindowState state;
            state.monitor = geometry.monitor;
            state.work_area = work_area;
            return state;
        }

        FakeGeometry geometry;
        std::optional<MonitorRect> work_area = MonitorRect{0, 40, 1920, 1000};  // a 40 px top and bottom panel
    };
    testing::TempFolder folder;
    Windowed app{folder.path()};
    // y = 0 lies under the top panel, which gives the command a reason to move the window down.
    app.geometry.at = {100, 0};
    // args is a local of the lambda, so it lives until the command has returned its answer.
    auto fit_command = [&](common::json::Json payload) {
        const CommandArgs args(std::move(payload));
        return fit_tool_widget_command(
            CommandCall{.app = app, .command = "fit_tool_widget", .window_label = "tool_miniChecklist", .args = args});
    };
    ASSERT_TRUE(fit_command({{"height", 5000}, {"width", 400}}));
    ASSERT_TRUE(app.geometry.resized);
    // The work area's height of 1000 is the limit, not the monitor's 1080.
    EXPECT_EQ(app.geometry.resized->second, 1000 - 24);
    ASSERT_TRUE(app.geometry.moved);
    // x stays, because 100 + 400 fits in the width; only y is moved to the top of the work area at
    // 40. Passing a width is what lets the window be placed at all.
    EXPECT_EQ(*app.geometry.moved, (PhysicalPoint{100, 40}));

    // The shell knows no work area: the monitor's whole area counts.
    app.work_area.reset();
    // Clears the earlier record, so the assertion below can only pass through a new resize.
    app.geometry.resized.reset();
    ASSERT_TRUE(fit_command({{"height", 5000}}));
    ASSERT_TRUE(app.geometry.resized);
    EXPECT_EQ(app.geometry.resized->second, 1080 - 24);
    // The command works with a sidebar width shared by the whole process, so it is set back to 0
    // for the tests that follow.
    overlay::mini_checklist_sidebar_width().store(0);
}

}  // namespace
}  // namespace app
