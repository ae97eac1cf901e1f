// The X desktop helpers that need no display: the nearest monitor and the
// error text of the log lines.
#include "platform/x_desktop.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NearestMonitor, MostOverlapElseNearestEdge) {
    const std::vector<WindowRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    struct Case {
        WindowRect window;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {{100, 100, 400, 300}, 0},
        {{1800, 100, 400, 300}, 1},      // more of it on the right one
        {{1700, 100, 400, 300}, 0},      // more on the left one
        {{5000, 200, 100, 100}, 1},      // off every monitor: the nearest
        {{-900, -900, 100, 100}, 0},
        {{-2147483647 - 1, 0, 4294967295u, 10}, 1},  // extreme values do not overflow
    };
    for (const auto& c : cases) {
        auto found = nearest_monitor_of(monitors, c.window);
        ASSERT_TRUE(found) << c.window.x;
        EXPECT_EQ(*found, monitors[*c.expected]) << c.window.x << "," << c.window.y;
    }
    EXPECT_FALSE(nearest_monitor_of({}, {0, 0, 10, 10}));
}

TEST(WindowRectContains, HalfOpenBounds) {
    const WindowRect rect{-10, 5, 20, 10};
    EXPECT_TRUE(rect.contains({-10, 5}));
    EXPECT_TRUE(rect.contains({9, 14}));
    EXPECT_FALSE(rect.contains({10, 14}));
    EXPECT_FALSE(rect.contains({9, 15}));
    EXPECT_FALSE(WindowRect{}.contains({0, 0}));
}

TEST(XErrorText, TextThenCode) {
    EXPECT_EQ(x_error_text("BadWindow (invalid Window parameter)", 3), "BadWindow (invalid Window parameter) (0x00000003)");
    EXPECT_EQ(x_error_text("", 0x8007000E), "(0x8007000E)");
}

}  // namespace
}  // namespace platform
