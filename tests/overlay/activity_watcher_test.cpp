// The meter activity watcher on a fake pointer: when it makes "main" let
// input pass, and when it tells the page about activity.
#include "overlay/activity_watcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_window_host.h"
#include "overlay/overlay_locks.h"

namespace overlay {
namespace {

using testing::FakeWindowHost;

struct FakePointer final : platform::PointerSource {
    // Empty means the position cannot be read, which is also how each test starts.
    std::optional<platform::PhysicalPoint> at;
    bool alt = false;
    std::optional<platform::PhysicalPoint> pointer() override { return at; }
    bool alt_held() override { return alt; }
    bool left_button_held() override { return false; }
};

class Watcher : public ::testing::Test {
protected:
    // Members are built in declaration order, so the window, pointer and lock exist before the
    // watcher takes them. The meter covers x 100 to 499 and y 100 to 399; the positions in the
    // tests are chosen against that rectangle.
    Watcher() : main_(host_.open("main")), watcher_(host_, pointer_, lock_) {
        main_.state.outer_position = {100, 100};
        main_.state.outer_size = {400, 300};
    }
    // One cycle, then what the event loop does with it.
    void cycle() {
        watcher_.cycle();
        host_.run_posted();
    }
    size_t notes() const { return host_.scripts.size(); }

    FakeWindowHost host_;
    testing::FakeWindow& main_;
    FakePointer pointer_;
    std::atomic<bool> lock_{false};
    ActivityWatcher watcher_;
};

TEST_F(Watcher, RestingPointerOnTheMeterGivesClickThroughAndOneNote) {
    lock_ = true;
    pointer_.at = platform::PhysicalPoint{200, 200};
    // The first position seen counts as a movement, hence one note here; the same position in the
    // following cycles counts as rest.
    cycle();
    EXPECT_TRUE(main_.passes) << "click-through within one cycle of locking";
    EXPECT_EQ(notes(), 1u);
    EXPECT_EQ(host_.scripts[0], (std::pair<std::string, std::string>{"main", "window._dpsApp?.noteActivity()"}));
    for (int i = 0; i < 5; ++i) cycle();
    EXPECT_EQ(notes(), 1u) << "no note while the pointer rests";
    EXPECT_EQ(main_.calls.size(), 1u) << "no switch while nothing changes";
    pointer_.at = platform::PhysicalPoint{201, 200};
    cycle();
    EXPECT_EQ(notes(), 2u);
}

TEST_F(Watcher, PointerOutsideTheMeterGivesNoNote) {
    lock_ = true;
    // The edges matter: 99 is one pixel left of the meter, and 500 is the first pixel past its
    // right edge, since 100 + 400 no longer belongs to it.
    for (int x : {50, 99, 500, 600}) {
        pointer_.at = platform::PhysicalPoint{x, 150};
        cycle();
    }
    EXPECT_EQ(notes(), 0u);
    EXPECT_TRUE(main_.passes);
}

TEST_F(Watcher, AltTakesInputWithOneNote) {
    lock_ = true;
    // The pointer stays outside the meter, so its position gives no note and the single one
    // counted below comes from pressing Alt.
    pointer_.at = platform::PhysicalPoint{0, 0};
    cycle();
    ASSERT_TRUE(main_.passes);
    pointer_.alt = true;
    for (int i = 0; i < 4; ++i) cycle();
    EXPECT_FALSE(main_.passes);
    EXPECT_EQ(notes(), 1u) << "one note for the press, none while Alt is held";
    pointer_.alt = false;
    cycle();
    EXPECT_TRUE(main_.passes) << "released: click-through again the next cycle";
}

TEST_F(Watcher, UnlockTakesInputWithoutANote) {
    lock_ = true;
    pointer_.at = platform::PhysicalPoint{0, 0};
    cycle();
    ASSERT_TRUE(main_.passes);
    lock_ = false;
    cycle();
    EXPECT_FALSE(main_.passes);
    EXPECT_EQ(notes(), 0u);
}

TEST_F(Watcher, HiddenMeterGetsNoNotes) {
    lock_ = true;
    main_.state.visible = false;
    // Each position lies on the meter and differs from the last, so a visible window would get
    // notes here.
    for (int x : {150, 200, 250}) {
        pointer_.at = platform::PhysicalPoint{x, 200};
        cycle();
    }
    EXPECT_EQ(notes(), 0u);
}

TEST_F(Watcher, UnreadablePointerCountsAsResting) {
    lock_ = true;
    cycle();
    EXPECT_TRUE(main_.passes);
    EXPECT_EQ(notes(), 0u) << "no note while nothing moves";
    // main_ refers to the erased window, so the check below asks the watcher instead. Its applied
    // state still has to follow the lock, or it would go on owing a switch to a window that is
    // gone.
    host_.windows.erase("main");
    lock_ = false;
    watcher_.cycle();  // main closed: nothing to switch, the watcher moves on
    EXPECT_FALSE(watcher_.applied());
}

// Idle means a cycle would change nothing until the lock goes on: the thread
// may then wait for the lock instead of cycling.
TEST_F(Watcher, IdleOnlyWhileUnlockedWithNothingToUndo) {
    EXPECT_TRUE(watcher_.idle()) << "unlocked from the start";
    lock_ = true;
    EXPECT_FALSE(watcher_.idle());
    cycle();
    ASSERT_TRUE(main_.passes);
    lock_ = false;
    EXPECT_FALSE(watcher_.idle()) << "the window still lets input pass: one more cycle is owed";
    cycle();
    EXPECT_FALSE(main_.passes);
    EXPECT_TRUE(watcher_.idle());
}

TEST(ActivityWatcherWait, EndsWhenTheLockGoesOnOrTheWaiterIsStopped) {
    reset_overlay_locks_for_tests();
    const auto waited = [](std::atomic<bool>& stop) {
        // std::launch::async gives each wait its own thread. The futures' destructors block until
        // that thread ends, and `stop` is declared before them, so it outlives both.
        return std::async(std::launch::async, [&stop] { wait_for_global_click_through(stop); });
    };
    std::atomic<bool> stop{false};
    auto locked = waited(stop);
    EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "nothing changed";
    global_click_through().store(true);
    // The value is stored before the waiter is woken, because a waiter that looks again and finds
    // nothing changed would go back to waiting.
    note_global_click_through_changed();
    EXPECT_EQ(locked.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    reset_overlay_locks_for_tests();
    auto stopped = waited(stop);
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    stop = true;
    note_global_click_through_changed();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace overlay
