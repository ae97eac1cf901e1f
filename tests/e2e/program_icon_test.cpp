// The built program under a panel of this test's own X server (a window list
// and an XEmbed tray only, with nothing else on the screen): both show the
// program's emblem, and a left click on the tray icon brings the hidden meter
// back. Screenshots: build/e2e-program-icon.png (the screen),
// build/e2e-program-icon-panel.png (the panel alone) and
// build/e2e-program-icon-restored.png (the meter back after the click).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_fixture.h"
#include "private_display.h"
#include "test_paths.h"
#include "command_output.h"

namespace {

using test_support::command_output;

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

// The viewable window whose class hint names it `name`, at any depth (the
// tray embeds its icons in windows of its own), with its root rectangle.
std::optional<Placed> find_by_class(Display* display, Window window, const std::string& name) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        const bool named = hint.res_name && name == hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        XWindowAttributes a{};
        if (named && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) {
            Placed p{window, 0, 0, a.width, a.height};
            Window child;
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &p.x, &p.y, &child);
            return p;
        }
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Placed> found;
    if (XQueryTree(display, window, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_by_class(display, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

// Whether a popup menu is on the screen.
bool menu_shown(Display* display) {
    const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom popup = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    bool shown = false;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return false;
    for (unsigned i = 0; i < n && !shown; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], type_atom, 0, 8, False, XA_ATOM, &type, &format, &items,
                               &remaining, &data) == Success && data) {
            const auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long k = 0; k < items; ++k) shown = shown || atoms[k] == popup;
            XFree(data);
        }
    }
    if (children) XFree(children);
    return shown;
}

class ProgramIcon : public ProgramOnOwnDisplay {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_display_and_folder("e2e-icon"));
        std::ofstream(folder_ / "tint2rc") << kPanelConfig;
        panel_ = display_test::spawn_quiet({"tint2", "-c", (folder_ / "tint2rc").string()});
        ASSERT_GT(panel_, 0) << "needs tint2";
        ASSERT_TRUE(wait_until([&] { return tray_managed(display_); }, display_test::kLoadedDeadlineMs)) << "the panel's tray did not start";
        // A session bus of the test's own with no StatusNotifier watcher on
        // it, as beside this panel: the program's own tray item finds no host.
        std::istringstream lines(command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        std::string address, pid;
        ASSERT_TRUE(std::getline(lines, address) && std::getline(lines, pid) && !address.empty()) << "needs dbus-daemon";
        bus_ = std::stoi(pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        ProgramOnOwnDisplay::TearDown();
        display_test::stop_process(panel_);
        if (bus_ > 0) ::kill(bus_, SIGTERM);
    }

    std::vector<uint8_t> panel_strip() {
        return pixels(display_, 0, kScreenHeight - kPanelHeight, kScreenWidth, kPanelHeight);
    }

    pid_t panel_ = -1;
    pid_t bus_ = -1;
};

TEST_F(ProgramIcon, TheWindowListAndTheTrayShowTheEmblemAndALeftClickOnTheIconShowsTheMeter) {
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

    // The icon the tray embedded, found by its name; the meter hidden with
    // its hotkey (Ctrl+T) comes back with a left click on it.
    std::optional<Placed> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = find_by_class(display_, DefaultRootWindow(display_), "meter-recovery")).has_value(); },
                           display_test::kLoadedDeadlineMs)) << log();
    EXPECT_GE(icon->y, kScreenHeight - kPanelHeight);
    EXPECT_GE(icon->x, kScreenWidth - kEdgeWidth);
    ASSERT_TRUE(find_window(display_, "movrix", program_).has_value());
    ASSERT_TRUE(wait_until([&] { return log().find("Toggle hotkey registered") != std::string::npos; },
                           display_test::kLoadedDeadlineMs)) << log();
    ctrl(XK_t);
    ASSERT_TRUE(wait_until([&] { return !find_window(display_, "movrix", program_).has_value(); },
                           display_test::kLoadedDeadlineMs)) << log();
    click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    EXPECT_TRUE(wait_until([&] { return find_window(display_, "movrix", program_).has_value(); },
                           display_test::kLoadedDeadlineMs)) << log();
    // The left click opened no menu (the menu is the right click's).
    EXPECT_FALSE(menu_shown(display_));
    EXPECT_TRUE(write_png(build / "e2e-program-icon-restored.png", pixels(display_, 0, 0, kScreenWidth, kScreenHeight),
                          kScreenWidth, kScreenHeight));
}

}  // namespace
