// What the unlock receiver does with each slot, on a fake host.
#include "overlay/alt_click_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "config/settings.h"
#include "fake_window_host.h"
#include "platform/locked_overlays.h"

namespace overlay {
namespace {

class UnlockReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        reset_overlay_locks_for_tests();
        // Process id and test name make the folder unique, so tests running side by side do not
        // share a settings file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("alt_click_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
    }
    void TearDown() override {
        // The locks are process-wide, so they are reset on both sides of a test to keep one test's
        // lock from reaching the next.
        reset_overlay_locks_for_tests();
        std::filesystem::remove_all(folder_);
    }

    // Made anew for each call but bound to the same host, settings and event list, so the calls of
    // a test see each other's effects. An event sent to no particular page is recorded with an
    // empty label, and the two start hooks do nothing, which keeps background threads out.
    LockHooks hooks() {
        LockHooks made{.host = host_};
        made.settings = settings_.get();
        made.emit = [this](std::string_view event, std::string_view payload) {
            events_.emplace_back("", std::string(event), std::string(payload));
        };
        made.emit_to = [this](std::string_view label, std::string_view event, std::string_view payload) {
            events_.emplace_back(std::string(label), std::string(event), std::string(payload));
        };
        made.start_alt_click_listener = [] {};
        made.start_activity_watcher = [] {};
        return made;
    }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    testing::FakeWindowHost host_;
    std::vector<std::tuple<std::string, std::string, std::string>> events_;
};

TEST_F(UnlockReceiver, TheMetersSlotTurnsTheGlobalLockOffAndTellsItsPage) {
    auto& main = host_.open("main");
    set_global_click_through(hooks(), true);
    host_.run_posted();
    // Dropped so that the check below looks at events of the unlock and not of the locking.
    events_.clear();

    unlock_overlay_slot(hooks(), 0);
    host_.run_posted();
    EXPECT_FALSE(global_click_through().load());
    EXPECT_EQ(settings_->get_setting("vavUzuve.locked"), "false");
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), std::make_tuple(std::string("main"), std::string("lock-unlock"), std::string("null")));
    (void)main;
}

TEST_F(UnlockReceiver, ToolAndPetMapSlotsUnlockTheirWindowOthersAreIgnored) {
    for (const char* kind : {"bosses", "pvp"}) ASSERT_TRUE(settings_->set_setting(std::string("tools.") + kind + ".locked", "true"));
    ASSERT_TRUE(settings_->set_setting("petMap.overlay.locked", "true"));
    // No window is open here, so the unlock works on the stored settings alone. The three slots
    // together clear the three locks; slot 9 comes after the snapshot, so any write it made would
    // show as a difference.
    unlock_overlay_slot(hooks(), 2);
    unlock_overlay_slot(hooks(), 8);
    unlock_overlay_slot(hooks(), 1);
    const auto before = settings_->all_settings();
    unlock_overlay_slot(hooks(), 9);
    EXPECT_EQ(settings_->get_setting("tools.bosses.locked"), "false");
    EXPECT_EQ(settings_->get_setting("tools.pvp.locked"), "false");
    EXPECT_EQ(settings_->get_setting("petMap.overlay.locked"), "false");
    EXPECT_EQ(settings_->all_settings(), before);
}

TEST_F(UnlockReceiver, AnOpenToolWindowTakesClicksAgainAndThePagesHearOfIt) {
    auto& party = host_.open("tool_party", 0x5500);
    ASSERT_TRUE(set_tool_window_lock(hooks(), "party", true));
    host_.run_posted();
    ASSERT_TRUE(party.passes);
    events_.clear();

    unlock_overlay_slot(hooks(), 5);
    // The shared slot is released before the posted steps run, while the window itself is checked
    // after them; in this order the flag cannot owe its value to the event loop.
    EXPECT_FALSE(platform::locked_overlay_slots()[5].locked.load());
    host_.run_posted();
    EXPECT_FALSE(party.passes);
    EXPECT_EQ(settings_->get_setting("tools.party.locked"), "false");
    EXPECT_EQ(events_, (std::vector<std::tuple<std::string, std::string, std::string>>{{"", "tool-lock", "false"}}));
}

}  // namespace
}  // namespace overlay
