// The two native switches: what each asks of a window, in which order, and
// what a closed window or a failed switch leaves.
#include "overlay/overlay_window.h"

#include <gtest/gtest.h>

#include "fake_window_host.h"
#include "logging/logger.h"

namespace overlay {
namespace {

using testing::FakeWindowHost;
using Calls = std::vector<std::string>;

// The three requests made before run_posted() are false, true, true, yet one native call comes
// out. The difference is judged when a queued step runs, not when it is asked for: judged at the
// request, both true requests would have found the window still taking the mouse, and "passes"
// would be listed twice.
TEST(OverlayIgnoreMouse, ChangesOnlyWhatDiffers) {
    FakeWindowHost host;
    auto& window = host.open("tool_pvp");
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "tool_pvp", false));
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "tool_pvp", true));
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "tool_pvp", true));
    EXPECT_TRUE(window.calls.empty()) << "nothing runs before the event loop does";
    host.run_posted();
    EXPECT_EQ(window.calls, Calls{"passes"});
    EXPECT_TRUE(window.passes);
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "tool_pvp", false));
    host.run_posted();
    EXPECT_EQ(window.calls, (Calls{"passes", "takes"}));
}

TEST(OverlayIgnoreMouse, PostFailureIsTheAnswerAndClosedWindowsAreSkipped) {
    FakeWindowHost host;
    // No window called "main" is open yet, so the request is refused at once, before anything is
    // posted.
    auto missing = set_overlay_ignore_mouse(host, "main", true);
    ASSERT_FALSE(missing);
    host.open("main");
    host.post_fails = true;
    EXPECT_EQ(set_overlay_ignore_mouse(host, "main", true).error(), "event loop ended");
    host.post_fails = false;
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "main", true));
    // The window closes between the request and its step. The count of 0 shows that the queued
    // step found no window to work on.
    host.windows.erase("main");
    EXPECT_EQ(host.run_posted(), 0u);

    // Without a native window yet the step ends silently.
    auto& unrealised = host.open("main", 0);
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "main", true));
    host.run_posted();
    EXPECT_TRUE(unrealised.calls.empty());
}

TEST(OverlayVisible, ShowsMinimisedWindowsOnTopAndHidesOutOfTheTopBand) {
    FakeWindowHost host;
    auto& window = host.open("tool_cubes");
    window.is_minimised = true;
    window.shown = false;
    set_overlay_visible(host, "tool_cubes", true);
    host.run_posted();
    // The order matters here: a minimised window is restored first, then raised, and shown last,
    // so it appears already in the top band.
    EXPECT_EQ(window.calls, (Calls{"deiconify", "above", "show"}));
    EXPECT_TRUE(window.shown && window.above && !window.is_minimised);

    // Emptied so that the next list holds the calls of the hide alone.
    window.calls.clear();
    set_overlay_visible(host, "tool_cubes", false);
    host.run_posted();
    EXPECT_EQ(window.calls, (Calls{"not-above", "hide"}));
    EXPECT_FALSE(window.shown || window.above);
}

TEST(OverlayVisible, AFailedStepEndsTheRequest) {
    logging::LogCapture log(logging::Level::Warn);
    FakeWindowHost host;
    auto& window = host.open("tool_cubes");
    window.is_minimised = true;
    window.fail_with = "BadWindow (invalid Window parameter) (0x00000003)";
    set_overlay_visible(host, "tool_cubes", true);
    set_overlay_visible(host, "tool_cubes", false);
    host.run_posted();
    // Showing would take three calls and hiding two, but each request stops at its first failed
    // one, so "above", "show" and "hide" are missing. The failed show does not cancel the hide
    // queued behind it, and each request logs one line of its own.
    EXPECT_EQ(window.calls, (Calls{"deiconify", "not-above"}));
    const std::string target = "WARN movrix_dps_lib::platform::overlay_window - ";
    EXPECT_EQ(log.matching("[OVERLAY_WINDOW]"),
              (std::vector<std::string>{
                  target + "[OVERLAY_WINDOW] label=tool_cubes visible=true error=" + window.fail_with,
                  target + "[OVERLAY_WINDOW] label=tool_cubes visible=false error=" + window.fail_with}));

    // A failed click-through switch: one line, and the window stays as it was.
    ASSERT_TRUE(set_overlay_ignore_mouse(host, "tool_cubes", true));
    host.run_posted();
    EXPECT_FALSE(window.passes);
    EXPECT_EQ(log.matching("[OVERLAY_MOUSE]"),
              std::vector<std::string>{target + "[OVERLAY_MOUSE] label=tool_cubes ignore=true error=" + window.fail_with});
}

}  // namespace
}  // namespace overlay
