// Overlay locks on a fake host: which kinds lock, the faded and locked
// table of the discovery overlays, when a slot changes, the events and the
// once-only starts.
#include "overlay/overlay_locks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.h"
#include "fake_window_host.h"
#include "logging/logger.h"
#include "overlay/tool_kinds.h"
#include "platform/locked_overlays.h"

namespace overlay {
namespace {

using testing::FakeWindowHost;

// Lock state lives outside the fixture and is reset on both sides of each test. The host,
// settings, events and counters are members, so every test gets new ones.
class OverlayLocks : public ::testing::Test {
protected:
    void SetUp() override {
        reset_overlay_locks_for_tests();
        // Process id and test name together keep test processes running side by side out of each
        // other's settings file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("overlay_locks_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
    }
    void TearDown() override {
        reset_overlay_locks_for_tests();
        std::filesystem::remove_all(folder_);
    }

    // Builds a new object on each call, but all of them write to the same fixture members.
    // Once-only behaviour seen across calls therefore can't come from state inside the hooks.
    LockHooks hooks() {
        LockHooks made{.host = host_};
        made.settings = settings_.get();
        made.emit = [this](std::string_view event, std::string_view payload) {
            events_.emplace_back(std::string(event), std::string(payload));
        };
        made.start_alt_click_listener = [this] { ++listener_starts_; };
        made.start_activity_watcher = [this] { ++watcher_starts_; };
        return made;
    }
    // The lookup result is dereferenced unchecked, so pass only labels that have a slot.
    platform::LockedOverlaySlot& slot(std::string_view label) {
        return platform::locked_overlay_slots()[*platform::locked_overlay_slot(label)];
    }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    FakeWindowHost host_;
    std::vector<std::pair<std::string, std::string>> events_;
    int listener_starts_ = 0;
    int watcher_starts_ = 0;
};

TEST_F(OverlayLocks, KindsWithoutALockAreRefusedAndNothingIsWritten) {
    // The list mixes other kinds, wrong case ("PVP"), a label in place of a kind ("tool_pvp") and
    // the empty string: matching is exact.
    for (const char* kind : {"pets", "dock", "history", "Merchant", "PVP", "tool_pvp", ""}) {
        auto refused = set_tool_window_lock(hooks(), kind, true);
        ASSERT_FALSE(refused) << kind;
        EXPECT_EQ(refused.error(), "Window does not support locking") << kind;
    }
    EXPECT_TRUE(settings_->all_settings().empty());
    // The missing file shows that a refusal comes before any save, not just that the stored map is
    // empty.
    EXPECT_FALSE(std::filesystem::exists(settings_->path()));
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(tool_window_label("nothing").error(), "Unknown tool window");
    EXPECT_EQ(*tool_window_label("miniChecklist"), "tool_miniChecklist");
}

// No window is opened on the host, so the setting is stored for later while no event is sent and
// no listener starts.
TEST_F(OverlayLocks, ClosedToolWindowOnlyChangesTheSetting) {
    ASSERT_TRUE(set_tool_window_lock(hooks(), "bosses", true));
    EXPECT_EQ(settings_->get_setting("tools.bosses.locked"), "true");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(listener_starts_, 0);
}

TEST_F(OverlayLocks, UnlockClearsTheSlotAtOnceLockAfterThePostedStep) {
    auto& window = host_.open("tool_pvp", 0x2200);
    ASSERT_TRUE(set_tool_window_lock(hooks(), "pvp", true));
    EXPECT_FALSE(slot("tool_pvp").locked.load()) << "a lock waits for the event loop";
    host_.run_posted();
    EXPECT_TRUE(slot("tool_pvp").locked.load());
    // The slot takes its window id from the host's record, here the 0x2200 given to open().
    EXPECT_EQ(slot("tool_pvp").window.load(), 0x2200u);
    EXPECT_TRUE(window.passes);

    ASSERT_TRUE(set_tool_window_lock(hooks(), "pvp", false));
    EXPECT_FALSE(slot("tool_pvp").locked.load()) << "an unlock is at once";
    host_.run_posted();
    EXPECT_FALSE(window.passes);
    // Unlocking clears only the locked flag; the slot still remembers the window.
    EXPECT_EQ(slot("tool_pvp").window.load(), 0x2200u);
    EXPECT_EQ(settings_->get_setting("tools.pvp.locked"), "false");
    // Two registrations with separately built hooks still start the listener once.
    EXPECT_EQ(listener_starts_, 1);

    // The event comes also when nothing changed.
    ASSERT_TRUE(set_tool_window_lock(hooks(), "pvp", false));
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events_, (Events{{"tool-lock", "true"}, {"tool-lock", "false"}, {"tool-lock", "false"}}));
}

// The merchant Alt-hold poller sleeps until the table changes: every
// registration announces itself, also the lock that lands later on the
// event loop, and a sleeper wakes for it or for a stop.
TEST_F(OverlayLocks, RegistrationsWakeWhoWaitsForTheTable) {
    host_.open("tool_merchant", 0x3300);
    std::atomic<bool> stop{false};
    register_locked_overlay(hooks(), "tool_merchant", true);
    EXPECT_FALSE(slot("tool_merchant").locked.load());
    // Read before the sleeper starts, so a change that lands before the thread reaches its wait
    // still differs from this value. Read any later, it could already include the change and the
    // join would hang.
    const uint64_t before = platform::locked_overlays_revision();
    std::thread sleeper([&] { platform::wait_locked_overlays_change(before, stop); });
    host_.run_posted();
    sleeper.join();
    EXPECT_GT(platform::locked_overlays_revision(), before);
    EXPECT_TRUE(slot("tool_merchant").locked.load());

    const uint64_t now = platform::locked_overlays_revision();
    // No run_posted is needed here: an unlock changes the table within the call.
    register_locked_overlay(hooks(), "tool_merchant", false);
    EXPECT_GT(platform::locked_overlays_revision(), now);

    const uint64_t seen = platform::locked_overlays_revision();
    std::thread stopped([&] { platform::wait_locked_overlays_change(seen, stop); });
    // The flag is set before the notification, so a thread woken by it finds stop already true.
    stop = true;
    platform::note_locked_overlays_changed();
    stopped.join();
}

TEST_F(OverlayLocks, WindowClosedBeforeThePostedStepKeepsTheSlot) {
    host_.open("tool_party", 0x3300);
    // Unlocking an open window first fills the slot with its id, which gives the later check
    // something to keep.
    ASSERT_TRUE(set_tool_window_lock(hooks(), "party", false));
    host_.run_posted();
    ASSERT_EQ(slot("tool_party").window.load(), 0x3300u);
    ASSERT_TRUE(set_tool_window_lock(hooks(), "party", true));
    // Erased after the lock step was queued, so run_posted finds no such label and drops the step.
    // The slot stays unlocked with the old id.
    host_.windows.erase("tool_party");
    host_.run_posted();
    EXPECT_FALSE(slot("tool_party").locked.load());
    EXPECT_EQ(slot("tool_party").window.load(), 0x3300u);
}

// locked, faded -> slot locked, lets mouse input pass
TEST_F(OverlayLocks, DiscoveryOverlayTable) {
    // The rows amount to slot_locked = locked and not faded, and passes = locked or faded. Locked
    // and faded together give an unlocked slot whose window still lets input through.
    struct Case {
        bool locked, faded, slot_locked, passes;
    };
    // Lock state and windows carry over from row to row, so each row also tests the change from
    // the one before. The third starts with passes still true from the faded second row.
    for (const Case c : {Case{false, false, false, false}, Case{false, true, false, true}, Case{true, false, true, true},
                         Case{true, true, false, true}}) {
        for (const char* kind : {"merchant", "cubes"}) {
            const std::string label = std::string("tool_") + kind;
            auto& window = host_.open(label);
            // Both orders give the same state.
            ASSERT_TRUE(set_tool_window_lock(hooks(), kind, c.locked));
            ASSERT_TRUE(set_discovery_faded(hooks(), label, c.faded));
            // The steps queued by both calls run here together, and the end state must reflect the
            // two settings combined.
            host_.run_posted();
            EXPECT_EQ(slot(label).locked.load(), c.slot_locked) << kind << c.locked << c.faded;
            EXPECT_EQ(window.passes, c.passes) << kind << c.locked << c.faded;
            // Setting the lock again makes it the last call after the fade, and the outcome must
            // not change.
            ASSERT_TRUE(set_tool_window_lock(hooks(), kind, c.locked));
            host_.run_posted();
            EXPECT_EQ(slot(label).locked.load(), c.slot_locked) << kind << c.locked << c.faded;
            EXPECT_EQ(window.passes, c.passes) << kind << c.locked << c.faded;
            EXPECT_EQ(discovery_faded(kind), c.faded);
        }
    }
}

TEST_F(OverlayLocks, FadingOnlyFromDiscoveryOverlays) {
    // This kind can be locked and its window is open, so the refusal concerns fading alone.
    host_.open("tool_pvp");
    auto refused = set_discovery_faded(hooks(), "tool_pvp", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only discovery overlays support fading");
    EXPECT_FALSE(discovery_faded("pvp"));
    EXPECT_FALSE(set_discovery_faded(hooks(), "main", true));
    // The switch's own failure is the command's error.
    host_.post_fails = true;
    // The label is allowed and the window exists, which leaves the failed post as the source of
    // the error.
    host_.open("tool_cubes");
    auto failed = set_discovery_faded(hooks(), "tool_cubes", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "event loop ended");
}

TEST_F(OverlayLocks, GlobalLockWithMainClosedOnlyFlipsTheFlag) {
    // Created before the first switch so that both log lines are captured.
    logging::LogCapture log(logging::Level::Info);
    set_global_click_through(hooks(), true);
    EXPECT_TRUE(global_click_through().load());
    set_global_click_through(hooks(), false);
    EXPECT_FALSE(global_click_through().load());
    // With no main window open, no step may be queued; the flag changes without one.
    EXPECT_EQ(host_.pending(), 0u);
    EXPECT_EQ(listener_starts_, 0) << "no window was registered";
    EXPECT_EQ(watcher_starts_, 1) << "the first call starts the watcher, once";
    EXPECT_EQ(log.matching("[LOCK] click-through"),
              (std::vector<std::string>{"INFO movrix_dps_lib - [LOCK] click-through on",
                                        "INFO movrix_dps_lib - [LOCK] click-through off"}));
}

TEST_F(OverlayLocks, GlobalLockRegistersMainButLeavesItsInputToTheWatcher) {
    auto& main = host_.open("main", 0x4400);
    set_global_click_through(hooks(), true);
    host_.run_posted();
    EXPECT_TRUE(slot("main").locked.load());
    EXPECT_EQ(slot("main").window.load(), 0x4400u);
    // Unlike a tool window such as pvp, main gets its slot locked while its own input switch stays
    // untouched.
    EXPECT_FALSE(main.passes);
    set_global_click_through(hooks(), false);
    // Checked without running posted steps, since the slot must be cleared inside the call.
    EXPECT_FALSE(slot("main").locked.load());
    EXPECT_EQ(listener_starts_, 1);
    EXPECT_EQ(watcher_starts_, 1);
}

// The history window is open, so a missing window isn't what stops it, and "Main" differs from
// "main" only by case. Neither may queue a step or start the listener, even when asked to lock.
TEST_F(OverlayLocks, OtherLabelsAreNotRegistered) {
    host_.open("tool_history");
    register_locked_overlay(hooks(), "tool_history", true);
    register_locked_overlay(hooks(), "Main", true);
    EXPECT_EQ(host_.pending(), 0u);
    EXPECT_EQ(listener_starts_, 0);
}

}  // namespace
}  // namespace overlay
