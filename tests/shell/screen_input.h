#pragma once
// What a display test does to its own screen, written once for every suite:
// a left click through XTEST and a picture of the whole screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "gtk_pump.h"
#include "test_paths.h"

namespace shell_test {

// A left click at (x, y) on the display of `input` (the suite's XTEST
// connection), the GTK loop run between its steps so that the windows see
// each one; `settle_ms` of the loop after the release.
inline void xtest_click(Display* input, int x, int y, int settle_ms = 150) {
    XTestFakeMotionEvent(input, -1, x, y, 0);
    XFlush(input);
    pump_for(80);
    XTestFakeButtonEvent(input, 1, True, 0);
    XFlush(input);
    pump_for(30);
    XTestFakeButtonEvent(input, 1, False, 0);
    XFlush(input);
    pump_for(settle_ms);
}

// The whole screen as build/overlay-screenshots/<name>.png.
inline void save_screenshot(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr);
    const auto folder = std::filesystem::path(test_paths::build_dir()) / "overlay-screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

}  // namespace shell_test
