// Free places for new windows: beside the ones already shown, inside the
// area, nearest the wanted corner; the meter's first place beside the dock's.
#include "overlay/window_layout.h"

#include <gtest/gtest.h>

#include "fake_window_host.h"

namespace overlay {
namespace {

using platform::PhysicalPoint;
using platform::PhysicalSize;
using platform::WindowRect;

TEST(WindowLayout, FreeSpotIsTheNearestPlaceClearOfEveryWindow) {
    const WindowRect screen{0, 0, 1920, 1080};
    const WindowRect meter{66, 80, 400, 300};
    const WindowRect dock{12, 80, 42, 466};
    struct Case {
        const char* what;
        std::vector<WindowRect> taken;
        PhysicalSize size;
        PhysicalPoint wanted;
        std::optional<PhysicalPoint> want;
    };
    const Case cases[] = {
        {"nothing in the way", {}, {760, 640}, {90, 80}, PhysicalPoint{90, 80}},
        {"a tool over the meter goes right of it", {meter, dock}, {760, 640}, {90, 80}, PhysicalPoint{474, 80}},
        {"a small one fits below the meter", {meter, dock}, {310, 240}, {90, 300}, PhysicalPoint{90, 388}},
        {"the wanted place off the area is pulled in", {}, {400, 300}, {1800, -50}, PhysicalPoint{1520, 0}},
        {"touching is not overlapping, the gap is kept", {WindowRect{0, 0, 100, 100}}, {50, 50}, {100, 0},
         PhysicalPoint{108, 0}},
        {"no room anywhere", {WindowRect{0, 0, 1920, 1080}}, {10, 10}, {0, 0}, std::nullopt},
        {"larger than the area", {}, {2000, 100}, {0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(free_spot(screen, c.taken, c.size, c.wanted), c.want) << c.what;
    }
}

TEST(WindowLayout, WithoutAFreePlaceTheFewestTitleLinesAreHidden) {
    const WindowRect area{0, 0, 1000, 600};
    const WindowRect meter{0, 0, 300, 200};
    // A 600 x 400 window hides the middle line wherever it goes; right of
    // the meter, between the other two, it hides that one only.
    const std::vector<WindowRect> lines = {{300, 0, 700, 32}, {0, 250, 1000, 32}, {0, 568, 1000, 32}};
    struct Case {
        const char* what;
        std::vector<WindowRect> fixed;
        std::vector<WindowRect> titles;
        PhysicalSize size;
        PhysicalPoint wanted;
        std::optional<PhysicalPoint> want;
    };
    const Case cases[] = {
        {"one hidden, a gap from the rest, nearest the wanted place", {meter}, lines, {600, 400}, {0, 0},
         PhysicalPoint{308, 40}},
        {"the wanted place itself when it hides the fewest", {meter}, lines, {600, 400}, {400, 100},
         PhysicalPoint{400, 100}},
        {"a line hidden rather than the meter covered", {meter}, {{700, 300, 300, 32}}, {600, 500}, {0, 0},
         PhysicalPoint{308, 0}},
        {"a gap from a line it need not hide before the least distance", {}, {{0, 150, 1000, 32}, {0, 400, 1000, 32}},
         {400, 400}, {0, 0}, PhysicalPoint{0, 190}},
        {"a line touched rather than hidden", {}, {{0, 100, 1000, 32}, {0, 0, 1000, 32}}, {400, 468}, {0, 0},
         PhysicalPoint{0, 132}},
        {"the meter in the way everywhere", {{0, 0, 1000, 300}}, {}, {400, 400}, {0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(least_hiding_spot(area, c.fixed, c.titles, c.size, c.wanted), c.want) << c.what;
    }
}

TEST(WindowLayout, OverlapNeedsASharedPixel) {
    EXPECT_TRUE(rects_overlap({0, 0, 10, 10}, {9, 9, 10, 10}));
    EXPECT_FALSE(rects_overlap({0, 0, 10, 10}, {10, 0, 10, 10}));
    EXPECT_FALSE(rects_overlap({0, 0, 10, 10}, {0, 10, 10, 10}));
    EXPECT_TRUE(rects_overlap({-5, -5, 100, 100}, {0, 0, 1, 1}));
}

TEST(WindowLayout, TheMeterStartsRightOfTheDocksPlaceInsideTheArea) {
    const WindowRect work{0, 0, 1920, 1050};
    // The game over the whole monitor: the dock at 12, 80, the meter beside it.
    auto dock = first_dock_rect(work, WindowRect{0, 0, 1920, 1080}, {42, 466});
    EXPECT_EQ(dock, (WindowRect{12, 80, 42, 466}));
    EXPECT_EQ(first_meter_position(work, {400, 300}, dock, {}), (PhysicalPoint{66, 80}));
    // A windowed game: both follow its corner.
    dock = first_dock_rect(work, WindowRect{200, 120, 800, 600}, {42, 466});
    EXPECT_EQ(dock, (WindowRect{212, 200, 42, 466}));
    EXPECT_EQ(first_meter_position(work, {400, 300}, dock, {}), (PhysicalPoint{266, 200}));
    // A game at the bottom right: the dock stays inside, the meter goes left of it.
    dock = first_dock_rect(work, WindowRect{1700, 900, 800, 600}, {42, 466});
    EXPECT_EQ(dock, (WindowRect{1712, 584, 42, 466}));
    const auto meter = first_meter_position(work, {400, 300}, dock, {});
    EXPECT_FALSE(rects_overlap({meter.x, meter.y, 400, 300}, dock));
    EXPECT_EQ(meter, (PhysicalPoint{1304, 584}));
    // Something shown where the meter would go: beside it instead.
    EXPECT_EQ(first_meter_position(work, {400, 300}, {12, 80, 42, 466}, {WindowRect{60, 60, 300, 200}}),
              (PhysicalPoint{368, 80}));
}

TEST(WindowLayout, OwnWindowsCountWhenShownTheMeterAndDockAlways) {
    testing::FakeWindowHost host;
    auto place = [&](const char* label, WindowRect rect, bool visible) {
        auto& window = host.open(label);
        window.state.outer_position = {rect.x, rect.y};
        window.state.outer_size = {rect.width, rect.height};
        window.state.visible = visible;
    };
    place("main", {66, 80, 400, 300}, false);
    place("tool_dock", {12, 80, 42, 466}, false);
    place("tool_history", {500, 80, 800, 660}, true);
    place("tool_bosses", {500, 80, 760, 640}, false);
    const auto taken = taken_by_own_windows(host, "tool_history");
    EXPECT_EQ(taken, (std::vector<WindowRect>{{66, 80, 400, 300}, {12, 80, 42, 466}}));
    EXPECT_EQ(taken_by_own_windows(host, "none").size(), 3u);

    // The work area comes from a window on that monitor, else the monitor.
    host.windows["main"].state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    host.windows["main"].state.work_area = platform::MonitorRect{0, 30, 1920, 1050};
    EXPECT_EQ(work_area_of(host, {0, 0, 1920, 1080}), (WindowRect{0, 30, 1920, 1050}));
    EXPECT_EQ(work_area_of(host, {1920, 0, 1280, 1024}), (WindowRect{1920, 0, 1280, 1024}));
}

}  // namespace
}  // namespace overlay
