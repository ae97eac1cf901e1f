// Alt + left click against its own X server and window manager: plain X
// windows stand in the lockable slots, XTEST clicks, and the windows below
// report what reaches them.
#include "platform/locked_click.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_readable.h"
#include "platform/locked_overlays.h"
#include "platform/x_desktop.h"
#include "platform_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#undef Status

#include "private_display.h"
#undef Status

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

using testing::wait_until;

class LockedClickDisplay : public ::testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "800x600x24", "-noreset",
                       "-nolisten", "tcp"});
        ASSERT_GT(xvfb_, 0) << "needs Xvfb";
        wm_ = display_test::spawn_quiet({"openbox", "--sm-disable"});
        ASSERT_GT(wm_, 0) << "needs openbox";
        Display* probe = XOpenDisplay(nullptr);
        ASSERT_NE(probe, nullptr);
        EXPECT_TRUE(display_test::wait_for_window_manager(probe));
        XCloseDisplay(probe);
    }
    static void TearDownTestSuite() {
        display_test::stop_process(wm_);
        // The X server ends with the program: the desktop view's thread
        // keeps its connection to the end.
    }

    void SetUp() override {
        for (auto& slot : locked_overlay_slots()) {
            slot.window = 0;
            slot.locked = false;
        }
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        grab_ = std::thread([this] {
            grabbed_ = run_alt_click_grab(
                stop_,
                [this](size_t slot) {
                    std::lock_guard lock(mutex_);
                    unlocked_.push_back(slot);
                },
                [this] { grab_ready_ = true; }, stop_wake_.fd());
        });
        ASSERT_TRUE(wait_until([this] { return grab_ready_.load(); },
                               std::chrono::milliseconds(display_test::kLoadedDeadlineMs)))
            << "the listener never grabbed Alt + left button";
    }
    void TearDown() override {
        stop_ = true;
        stop_wake_.signal();
        if (grab_.joinable()) grab_.join();
        EXPECT_TRUE(grabbed_) << grabbed_.error();
        for (Window window : windows_) XDestroyWindow(x_, window);
        XCloseDisplay(x_);
        for (auto& slot : locked_overlay_slots()) {
            slot.window = 0;
            slot.locked = false;
        }
    }

    // A managed window at (x, y); `passes`: an empty input shape, as a
    // locked overlay has.
    Window open(int x, int y, int width, int height, bool passes) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
        Window window = XCreateWindow(x_, DefaultRootWindow(x_), x, y, width, height, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWEventMask, &attributes);
        XSizeHints hints{};
        hints.flags = USPosition | PPosition;
        hints.x = x;
        hints.y = y;
        XSetWMNormalHints(x_, window, &hints);
        windows_.push_back(window);
        EXPECT_TRUE(display_test::map_and_wait(x_, window));
        // After the mapping, so that the window manager shapes its frame too.
        if (passes) XShapeCombineRectangles(x_, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        XSync(x_, False);
        EXPECT_TRUE(wait_until([&] { return in_stacking_list(window); },
                               std::chrono::milliseconds(display_test::kLoadedDeadlineMs)));
        return window;
    }
    // Whether the window manager lists the window in its stacking order,
    // which the listener's decision reads.
    bool in_stacking_list(Window window) {
        const Atom list = XInternAtom(x_, "_NET_CLIENT_LIST_STACKING", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                               &rest, &data) == Success && data) {
            const auto* windows = reinterpret_cast<const Window*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) found = windows[i] == window;
            XFree(data);
        }
        return found;
    }
    void lock(size_t slot, Window window) {
        locked_overlay_slots()[slot].window = window;
        locked_overlay_slots()[slot].locked = true;
    }

    void click(int x, int y, bool alt) {
        const KeyCode alt_key = XKeysymToKeycode(x_, XK_Alt_L);
        XTestFakeMotionEvent(x_, -1, x, y, 0);
        if (alt) XTestFakeKeyEvent(x_, alt_key, True, 0);
        XTestFakeButtonEvent(x_, 1, True, 0);
        XTestFakeButtonEvent(x_, 1, False, 20);
        if (alt) XTestFakeKeyEvent(x_, alt_key, False, 20);
        XSync(x_, False);
        std::this_thread::sleep_for(300ms);
    }

    // Alt-clicks at (x, y) until a slot is unlocked; false when none was.
    // A loaded machine may take longer than the listener's freeze allows to
    // decide a press, which is then let go to the window manager (its
    // Alt-drag), never to the window below: such a press is made again.
    bool alt_click_unlocks(int x, int y) {
        const size_t before = unlocked().size();
        for (int attempt = 0; attempt < 5; ++attempt) {
            click(x, y, true);
            // The listener decides on its own thread: a loaded machine may take seconds.
            if (wait_until([&] { return unlocked().size() > before; }, 5000ms)) return true;
        }
        return false;
    }

    // The button events each window got since the last look.
    std::vector<std::pair<Window, int>> button_events() {
        std::vector<std::pair<Window, int>> seen;
        XSync(x_, False);
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type == ButtonPress || event.type == ButtonRelease) seen.emplace_back(event.xbutton.window, event.type);
        }
        return seen;
    }
    std::vector<size_t> unlocked() {
        std::lock_guard lock(mutex_);
        return unlocked_;
    }

    Display* x_ = nullptr;
    std::vector<Window> windows_;
    std::atomic<bool> stop_{false};
    common::WakeFd stop_wake_;
    std::atomic<bool> grab_ready_{false};
    ::tl::expected<void, std::string> grabbed_;
    std::thread grab_;
    std::mutex mutex_;
    std::vector<size_t> unlocked_;
};

TEST_F(LockedClickDisplay, AltClickUnlocksTheLockedOverlayAndNothingReachesTheWindowBelow) {
    const Window below = open(100, 100, 400, 300, false);
    const Window overlay = open(150, 150, 200, 150, true);
    lock(3, overlay);

    EXPECT_TRUE(alt_click_unlocks(200, 200));
    EXPECT_EQ(unlocked(), std::vector<size_t>{3});
    EXPECT_FALSE(locked_overlay_slots()[3].locked.load());
    EXPECT_TRUE(button_events().empty()) << "neither press nor release reaches the window below";

    // Without Alt the click is not the listener's: it passes to the window below.
    lock(3, overlay);
    click(200, 200, false);
    EXPECT_EQ(button_events(), (std::vector<std::pair<Window, int>>{{below, ButtonPress}, {below, ButtonRelease}}));
    EXPECT_EQ(unlocked().size(), 1u);
}

TEST_F(LockedClickDisplay, TheUpperOfTwoLockedOverlaysIsUnlockedAndAWindowTakingClicksAboveBlocks) {
    const Window lower = open(100, 100, 300, 200, true);
    const Window upper = open(150, 150, 300, 200, true);
    lock(2, lower);
    lock(5, upper);
    EXPECT_TRUE(alt_click_unlocks(200, 200));
    EXPECT_EQ(unlocked(), std::vector<size_t>{5});

    lock(5, upper);
    const Window cover = open(180, 180, 100, 100, false);
    click(200, 200, true);
    EXPECT_EQ(unlocked().size(), 1u) << "a window taking clicks above blocks";
    EXPECT_TRUE(locked_overlay_slots()[5].locked.load());
    // The press was let go (replayed, here to the window manager's Alt-drag):
    // the next plain click reaches the window.
    (void)button_events();
    click(200, 200, false);
    auto seen = button_events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<Window, int>{cover, ButtonPress}));
}

TEST_F(LockedClickDisplay, TheMerchantOverlayIsNeverUnlockedByAlt) {
    const Window below = open(100, 100, 400, 300, false);
    const Window merchant = open(150, 150, 200, 150, true);
    lock(kMerchantSlot, merchant);
    click(200, 200, true);
    EXPECT_TRUE(unlocked().empty());
    EXPECT_TRUE(locked_overlay_slots()[kMerchantSlot].locked.load());
    (void)button_events();
    click(200, 200, false);
    auto seen = button_events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<Window, int>{below, ButtonPress}));
}

TEST_F(LockedClickDisplay, AGrabHeldElsewhereIsRefusedAndALateDecisionLetsThePressGo) {
    // The fixture's listener holds Alt + left button: a second one is refused.
    std::atomic<bool> stop_second{false};
    auto refused = run_alt_click_grab(stop_second, [](size_t) {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(0x0000000A)"), std::string::npos) << refused.error();

    const Window overlay = open(150, 150, 200, 150, true);
    lock(4, overlay);
    XDesktop desktop;
    EXPECT_EQ(alt_click_target(desktop, {200, 200}), std::optional<size_t>{4});
    EXPECT_EQ(alt_click_target(desktop, {200, 200}, std::chrono::steady_clock::now() - 1ms), std::nullopt)
        << "past its deadline the decision lets the press go";
    EXPECT_EQ(alt_click_target(desktop, {60, 60}), std::nullopt) << "outside the frame";
}

}  // namespace
}  // namespace platform
