// The cursor signal against a real X server (Xvfb) with a window manager
// (openbox): a window owned by a process named "aion2.exe", made active,
// with the mouse cursor shown over it.
#include "merchant/stock_handler.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "merchant/merchant_runtime.h"
#include "merchant/signals.h"
#include "packet_builder.h"
#include "private_display.h"

namespace merchant {
namespace {

using namespace std::chrono_literals;
using merchant::test::stock_list;

bool wait_for(const std::function<bool()>& done, int max_ms = display_test::kLoadedDeadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class MerchantCursorDisplay : public testing::Test {
protected:
    static inline pid_t xvfb_ = 0;
    static inline pid_t wm_ = 0;

    static void SetUpTestSuite() {
        xvfb_ = display_test::start_xvfb({"-screen", "0", "800x600x24", "-noreset", "-nolisten", "tcp"});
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
        display_test::stop_process(xvfb_);
    }

    void SetUp() override {
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        // The "game": a process whose image name is the game's.
        // Ended by TearDown; it outlives the longest wait.
        char* argv[] = {const_cast<char*>("aion2.exe"), const_cast<char*>("600"), nullptr};
        ASSERT_EQ(posix_spawn(&game_pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
        game_window_ = make_window(game_pid_);
        other_window_ = make_window(getpid());
        reset_latch();
    }
    void TearDown() override {
        if (x_) XCloseDisplay(x_);
        display_test::stop_process(game_pid_);
    }

    Window make_window(pid_t owner) {
        Window window = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 400, 300, 0, 0, 0);
        long pid = owner;
        XChangeProperty(x_, window, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        EXPECT_TRUE(display_test::map_and_wait(x_, window));
        return window;
    }

    // Asks the window manager to make `window` active, with the pointer over it.
    void bring_forward(Window window) {
        // A request the window manager drops under load is sent again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(display_test::kLoadedDeadlineMs);
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XSync(x_, False);
            if (wait_for([&] { return platform::active_window() == window; }, 1000)) break;
        }
        ASSERT_EQ(platform::active_window(), window);
        XWarpPointer(x_, None, window, 0, 0, 0, 0, 100, 100);
        XSync(x_, False);
        reset_foreground_cache();
    }

    void hide_cursor(Window window) {
        char nothing[1] = {0};
        Pixmap blank = XCreateBitmapFromData(x_, window, nothing, 1, 1);
        XColor black{};
        Cursor cursor = XCreatePixmapCursor(x_, blank, blank, &black, &black, 0, 0);
        XDefineCursor(x_, window, cursor);
        XFreePixmap(x_, blank);
        XSync(x_, False);
    }

    static void reset_latch() {
        merchant_cursor_seen = false;
        merchant_cursor_generation = 0;
        merchant_cursor_generation_taken = 0;
        merchant_cursor_watch_off = false;
        merchant_signal_floor = 0;
    }

    // Signals recorded by one stock list.
    uint64_t signals_for_a_stock_list() {
        const int64_t now = common::unix_time_ms();
        const auto payload = stock_list(101, {}, now + 3'600'000);
        const uint64_t before = merchant_signal_counter.load();
        handle_merchant_stock_packet(*store_, 0x5691, common::ByteView(payload.data.data(), payload.data.size()), now);
        return merchant_signal_counter.load() - before;
    }

    Display* x_ = nullptr;
    pid_t game_pid_ = 0;
    Window game_window_ = 0;
    Window other_window_ = 0;
    store::StoreHandle store_ = store::new_data_storage();
};

TEST_F(MerchantCursorDisplay, SignalsOnlyWithTheGameInFrontAndTheCursorShown) {
    ASSERT_EQ(current_merchant_session.load(), 0u);
    bring_forward(game_window_);
    ASSERT_TRUE(platform::is_game_foreground());
    ASSERT_TRUE(wait_for([] { return platform::is_cursor_showing() == true; }));
    // The handler asks the desktop on its own connection, which a loaded
    // machine may answer after the test's: a list that found the game not
    // yet in front changes nothing, and the next is handled afresh.
    EXPECT_TRUE(wait_for([&] {
        reset_foreground_cache();
        return signals_for_a_stock_list() == 1u;
    }));
    EXPECT_TRUE(merchant_cursor_seen.load());
    EXPECT_EQ(merchant_cursor_generation.load(), 1u);
    EXPECT_EQ(latest_merchant_signal()->code, 101);
    // The window took the generation: the latch stays, no more signals.
    merchant_cursor_generation_taken = merchant_cursor_generation.load();
    EXPECT_EQ(signals_for_a_stock_list(), 0u);
    EXPECT_EQ(merchant_cursor_generation.load(), 1u);

    // A blank cursor over the game.
    reset_latch();
    hide_cursor(game_window_);
    ASSERT_TRUE(wait_for([] { return platform::is_cursor_showing() == false; }));
    EXPECT_EQ(signals_for_a_stock_list(), 0u);
    EXPECT_FALSE(merchant_cursor_seen.load());

    // Another window in front, cursor shown.
    bring_forward(other_window_);
    ASSERT_TRUE(wait_for([] { return platform::is_cursor_showing() == true; }));
    EXPECT_FALSE(platform::is_game_foreground());
    EXPECT_EQ(signals_for_a_stock_list(), 0u);
    EXPECT_FALSE(merchant_cursor_seen.load());
}

}  // namespace
}  // namespace merchant

// Xlib's macros that rename ordinary names end with this file, for the files
// compiled after it in one batch.
#undef Status
#undef None
