// The hotkey loop against its own X server: grabs, presses made with XTEST,
// a combination another client holds, and a new set replacing the old.
#include "platform/hotkeys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "platform_support.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#undef Status

// Handed to posix_spawnp so that the server starts with this process's environment.
extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

using testing::wait_until;

// One X server serves the whole suite, while each test gets its own loop thread and its own
// connection for sending keys.
class HotkeyDisplay : public ::testing::Test {
protected:
    // Zero means no server was started, which the suite's teardown checks.
    static inline pid_t xvfb_ = 0;

    // Its own server: the program's start-up test grabs the same defaults.
    static void SetUpTestSuite() {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The server picks a free display number itself and writes it to the pipe once it is
        // ready, so no fixed number can clash with a running one.
        std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "640x480x24", "-noreset", "-nolisten", "tcp"};
        std::vector<char*> args;
        // These pointers refer into argv, which must stay unchanged until the spawn is done.
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&xvfb_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(spawned, 0) << "needs Xvfb";
        char number[16] = {};
        // Blocks until the server reports. Our copy of the write end is closed by now, so a server
        // that exits early ends the read with 0 instead of hanging it. Reading one byte less than
        // the buffer keeps the final zero.
        const ssize_t got = ::read(fds[0], number, sizeof number - 1);
        ::close(fds[0]);
        ASSERT_GT(got, 0);
        ::setenv("DISPLAY", (":" + std::to_string(std::strtoul(number, nullptr, 10))).c_str(), 1);
    }
    static void TearDownTestSuite() {
        // Without this check a failed start would call kill with pid 0, which signals the whole
        // process group, this test included.
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }

    void SetUp() override {
        // The slots are shared outside the fixture, so they are cleared before the loop starts and
        // could pick up an older set.
        reset_hotkey_slots_for_tests();
        input_ = XOpenDisplay(nullptr);
        ASSERT_NE(input_, nullptr);
        loop_ = std::thread([this] {
            // The action number is used directly as an index into fired_, so it must stay below 8.
            run_hotkey_loop(stop_, [this](int action) { ++fired_[action]; });
            ended_ = true;
        });
    }
    void TearDown() override {
        // The request is set before the wake-up, so the woken loop finds it. The join comes before
        // the slots are reset and the fixture goes away, as the thread uses both.
        stop_ = true;
        wake_hotkey_loop();
        if (loop_.joinable()) loop_.join();
        if (input_) XCloseDisplay(input_);
        reset_hotkey_slots_for_tests();
    }

    // Publishes a set and waits until the loop reports on that generation or a newer one, since
    // the latest status may still belong to the set before. If none ever arrives, the wait fails
    // the test and an empty registration is returned.
    HotkeyRegistration publish_and_wait(const HotkeyBindings& bindings) {
        const uint64_t generation = publish_hotkey_bindings(bindings);
        std::optional<std::pair<uint64_t, HotkeyRegistration>> status;
        EXPECT_TRUE(wait_until([&] {
            status = latest_hotkey_status();
            return status && status->first >= generation;
        }));
        return status ? status->second : HotkeyRegistration{};
    }

    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, sym), down ? True : False, 0);
        // Xlib buffers requests; without the flush the key event could stay in this process.
        XFlush(input_);
    }
    // Ctrl + the key, held for `held`.
    void press_ctrl(KeySym sym, std::chrono::milliseconds held = 30ms) {
        key(XK_Control_L, true);
        key(sym, true);
        std::this_thread::sleep_for(held);
        key(sym, false);
        key(XK_Control_L, false);
    }
    int fired(int action) const { return fired_[action].load(); }

    Display* input_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    // Counts presses per action: 1 reload, 2 toggle, 3 pause, 7 minimap toggle. Atomic because the
    // loop thread writes while the test reads.
    std::array<std::atomic<int>, 8> fired_{};
    std::thread loop_;
};

constexpr HotkeyBinding kCtrlT{kHotkeyCtrl, 'T'};
constexpr HotkeyBinding kCtrlQ{kHotkeyCtrl, 'Q'};
constexpr HotkeyBinding kCtrlR{kHotkeyCtrl, 'R'};

TEST_F(HotkeyDisplay, APressRunsItsActionOnceEvenWhenHeld) {
    HotkeyBindings bindings;
    bindings.toggle = kCtrlT;
    bindings.minimap_toggle = {kHotkeyCtrl | kHotkeyShift, 'M'};
    const HotkeyRegistration registered = publish_and_wait(bindings);
    EXPECT_TRUE(registered.toggle);
    EXPECT_TRUE(registered.minimap_toggle);
    EXPECT_FALSE(registered.reload);  // unbound

    press_ctrl(XK_t);
    EXPECT_TRUE(wait_until([&] { return fired(2) == 1; }));

    // Held well past the auto-repeat delay: still one press.
    press_ctrl(XK_t, 1200ms);
    EXPECT_TRUE(wait_until([&] { return fired(2) == 2; }));
    // Gives late repeats time to arrive; the wait above ends as soon as the count reaches 2 and
    // would miss a third.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fired(2), 2);

    // Other modifiers held: not this combination.
    key(XK_Shift_L, true);
    press_ctrl(XK_t);
    key(XK_Shift_L, false);
    // With Shift it is Ctrl+Shift+T, no binding; Ctrl+Shift+M is one.
    key(XK_Shift_L, true);
    press_ctrl(XK_m);
    key(XK_Shift_L, false);
    // The M press was sent after the T press, so once it has fired, the T press has been handled
    // too and the toggle count can be trusted to be final.
    EXPECT_TRUE(wait_until([&] { return fired(7) == 1; }));
    EXPECT_EQ(fired(2), 2);
}

TEST_F(HotkeyDisplay, ACombinationHeldElsewhereIsNotRegistered) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_q), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    // Waits until the server has processed the grab; otherwise the loop might take the combination
    // first.
    XSync(other, False);

    HotkeyBindings bindings;
    bindings.toggle = kCtrlT;
    bindings.pause = kCtrlQ;
    logging::LogCapture log(logging::Level::Info);
    const HotkeyRegistration registered = publish_and_wait(bindings);
    EXPECT_TRUE(registered.toggle);
    EXPECT_FALSE(registered.pause);
    // Exactly these two lines in this order: bindings left unset log nothing. 'T' appears as 0x54
    // and 'Q' as 0x51.
    EXPECT_EQ(log.matching("hotkey"),
              (std::vector<std::string>{
                  "INFO movrix_dps_lib::platform::hotkeys - Toggle hotkey registered: mods=0x2 vk=0x54",
                  "WARN movrix_dps_lib::platform::hotkeys - Pause hotkey unavailable (mods=0x2 vk=0x51) — already in "
                  "use by another app"}));
    // Q goes first, so by the time the toggle fires a wrongly delivered pause would already have
    // been counted.
    press_ctrl(XK_q);
    press_ctrl(XK_t);
    EXPECT_TRUE(wait_until([&] { return fired(2) == 1; }));
    EXPECT_EQ(fired(3), 0);
    // Kept open until here because closing the connection releases its grab.
    XCloseDisplay(other);
}

TEST_F(HotkeyDisplay, ANewSetReleasesTheOldGrabsAndTheLoopEndsOnRequest) {
    HotkeyBindings first;
    first.toggle = kCtrlT;
    ASSERT_TRUE(publish_and_wait(first).toggle);

    HotkeyBindings second;
    second.reload = kCtrlR;
    const HotkeyRegistration registered = publish_and_wait(second);
    EXPECT_TRUE(registered.reload);
    EXPECT_FALSE(registered.toggle);
    // The old combination is pressed before the new one, so the reload arriving shows that the
    // first press had its chance and ran nothing.
    press_ctrl(XK_t);
    press_ctrl(XK_r);
    EXPECT_TRUE(wait_until([&] { return fired(1) == 1; }));
    EXPECT_EQ(fired(2), 0);

    // The loop ends on request and releases what it holds.
    stop_ = true;
    wake_hotkey_loop();
    // Checks that the loop function really returned; TearDown() still has to join the thread.
    EXPECT_TRUE(wait_until([&] { return ended_.load(); }));
}

}  // namespace
}  // namespace platform
