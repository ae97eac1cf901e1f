// The built program under a panel of this test's own X server (a window list
// and a tray, with nothing else on the screen): both show the program's
// emblem. Screenshots: build/e2e-program-icon.png (the screen) and
// build/e2e-program-icon-panel.png (the panel alone).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program_fixture.h"
#include "private_display.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

using namespace e2e;

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;
constexpr int kPanelHeight = 40;
// Where the panel puts the window list's first button and the tray.
constexpr int kEdgeWidth = 60;

// A window list with icons and a tray, along the bottom of the screen.
constexpr const char* kPanelConfig = R"(panel_items = TS
panel_size = 100% 40
panel_position = bottom center horizontal
taskbar_mode = single_desktop
task_icon = 1
task_text = 1
task_maximum_size = 220 32
systray_padding = 4 4 4
systray_icon_size = 24
)";

// Pixels of the emblem's tallest bar (red, from #e8604f down to #a8352b),
// which no panel draws of its own, in the panel's strip between x0 and x1.
int emblem_pixels(const std::vector<uint8_t>& strip, int x0, int x1) {
    int count = 0;
    for (int row = 0; row < kPanelHeight; ++row) {
        for (int col = x0; col < x1; ++col) {
            const size_t at = (static_cast<size_t>(row) * kScreenWidth + static_cast<size_t>(col)) * 3;
            const int r = strip[at], g = strip[at + 1], b = strip[at + 2];
            if (r >= 150 && r - g >= 70 && g <= 110 && b <= 90) ++count;
        }
    }
    return count;
}

bool tray_managed(Display* display) {
    return XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

class ProgramIcon : public ProgramOnOwnDisplay {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-icon"));
        std::ofstream(folder_ / "tint2rc") << kPanelConfig;
        panel_ = display_test::spawn_quiet({"tint2", "-c", (folder_ / "tint2rc").string()});
        ASSERT_GT(panel_, 0) << "needs tint2";
        ASSERT_TRUE(wait_until([&] { return tray_managed(display_); }, display_test::kLoadedDeadlineMs)) << "the panel's tray did not start";
    }
    void TearDown() override {
        display_test::stop_process(panel_);
        ProgramOnOwnDisplay::TearDown();
    }

    std::vector<uint8_t> panel_strip() {
        return pixels(display_, 0, kScreenHeight - kPanelHeight, kScreenWidth, kPanelHeight);
    }

    pid_t panel_ = -1;
};

TEST_F(ProgramIcon, TheWindowListAndTheTrayShowTheEmblem) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    // Nothing of the emblem before the program runs.
    std::vector<uint8_t> strip = panel_strip();
    ASSERT_EQ(strip.size(), static_cast<size_t>(kScreenWidth) * kPanelHeight * 3);
    EXPECT_EQ(emblem_pixels(strip, 0, kScreenWidth), 0);

    ASSERT_NO_FATAL_FAILURE(start());

    // The window list's button at the left end, the tray at the right end.
    int listed = 0, tray = 0;
    const bool shown = wait_until([&] {
        strip = panel_strip();
        listed = emblem_pixels(strip, 0, kEdgeWidth);
        tray = emblem_pixels(strip, kScreenWidth - kEdgeWidth, kScreenWidth);
        return listed >= 10 && tray >= 10;
    }, display_test::kLoadedDeadlineMs);
    // For the screenshot, the meter's page drawn in its window (white until then).
    wait_until([&] {
        const auto centre = pixels(display_, kScreenWidth / 2, kScreenHeight / 2, 1, 1);
        return centre.size() == 3 && (centre[0] != 255 || centre[1] != 255 || centre[2] != 255);
    }, display_test::kLoadedDeadlineMs);
    const fs::path build(test_paths::build_dir());
    EXPECT_TRUE(write_png(build / "e2e-program-icon-panel.png", strip, kScreenWidth, kPanelHeight));
    EXPECT_TRUE(write_png(build / "e2e-program-icon.png", pixels(display_, 0, 0, kScreenWidth, kScreenHeight),
                          kScreenWidth, kScreenHeight));
    EXPECT_TRUE(shown) << "window list " << listed << ", tray " << tray << "\n" << log();
}

}  // namespace
