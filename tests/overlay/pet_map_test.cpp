/*
 * Drives the pet mini-map on a fake window host: its switch, stored place and size, click-through
 * lock, repeated pass and drags. The fixture's fields stand for the game window, the foreground,
 * Alt, the mouse button and the clock; hooks() returns lambdas that read them, so a test changes a
 * field, calls pass() and looks at the outcome. A pass may queue native steps, which pass() then
 * runs, so window state is read after it. Moves, scripts and created windows are recorded in
 * host_, events in events_, while settings go to a real store in a temporary folder.
 */
#include "overlay/pet_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/settings.h"
#include "fake_window_host.h"
#include "logging/logger.h"
#include "overlay/overlay_locks.h"
#include "overlay/tool_windows.h"

namespace overlay {
namespace {

using platform::WindowRect;
using testing::FakeWindowHost;
using namespace std::chrono_literals;

class PetMap : public ::testing::Test {
protected:
    void SetUp() override {
        // The page-ready flag, the drag start, the locks and the tool registries live outside the
        // fixture. They are reset before and after a test so that neither an earlier test here nor
        // a later one elsewhere sees leftovers.
        reset_pet_map_for_tests();
        reset_overlay_locks_for_tests();
        reset_tool_windows_for_tests();
        // Process id and test name together keep test processes running side by side out of each
        // other's settings file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("pet_map_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
    }
    void TearDown() override {
        reset_pet_map_for_tests();
        reset_overlay_locks_for_tests();
        reset_tool_windows_for_tests();
        // The settings worker may still be writing a kept change.
        settings_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The lambdas capture this and read the fields when called, so a field changed after hooks()
    // returned still counts. The result must not outlive the fixture.
    PetMapHooks hooks() {
        PetMapHooks made{.locks = LockHooks{.host = host_, .settings = settings_.get()}};
        // Event and payload are joined by one space; positions_sent() and the lock test match on
        // that form.
        made.locks.emit = [this](std::string_view event, std::string_view payload) {
            events_.push_back(std::string(event) + " " + std::string(payload));
        };
        made.maps_enabled = [this] { return maps_; };
        made.game_rect = [this] { return game_; };
        made.game_or_own_foreground = [this] { return front_; };
        made.alt_held = [this] { return alt_; };
        made.left_button_held = [this] { return button_; };
        // Looks the window up by native id, and answers with no value, rather than false, when no
        // open window has it.
        made.input_passes = [this](uint64_t id) -> std::optional<bool> {
            for (auto& [label, window] : host_.windows) {
                if (window.id == id) return window.passes;
            }
            return std::nullopt;
        };
        made.snapshot_json = [this] { return snapshot_; };
        made.now = [this] { return clock_; };
        return made;
    }
    void set(const char* key, const char* value) { ASSERT_TRUE(settings_->set_setting(key, value)); }
    std::optional<std::string> get(const char* key) { return settings_->get_setting(key); }
    // Runs one pass and then what it queued. The same state_ goes into each call, so what one pass
    // notes is there for the next.
    void pass() {
        pet_map_pass(hooks(), state_);
        host_.run_posted();
    }
    // Throws when the map has no window, so call it after a pass or a creation that made one.
    testing::FakeWindow& map() { return host_.windows.at(std::string(kPetMapLabel)); }
    // Counts from the start of the test, so expected numbers add up across steps. The space at the
    // end of the prefix keeps out events whose names merely begin alike.
    size_t positions_sent() {
        return std::count_if(events_.begin(), events_.end(),
                             [](const std::string& e) { return e.starts_with("pet-map-position "); });
    }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    FakeWindowHost host_;
    PetMapTaskState state_;
    std::vector<std::string> events_;
    std::optional<WindowRect> game_ = WindowRect{100, 50, 1600, 900};
    bool maps_ = true, front_ = true, alt_ = false, button_ = false;
    std::string snapshot_ = R"({"identity":null,"pendingIdentity":true,"position":null})";
    // Moves only when a test adds to it, which lets the 120 s drag limit be tried to the
    // millisecond without waiting.
    std::chrono::steady_clock::time_point clock_{};
};

TEST_F(PetMap, SizeDefaultsAndBounds) {
    struct Case {
        const char* stored;
        double width;   // as a width
        double height;  // as a height
    };
    // The same text is stored for both sides, but their lower bounds differ: 280 for the width,
    // 220 for the height. So "220" is refused as a width, giving 380, and taken as a height. A
    // value out of bounds gives the default, not the nearest bound: "2000.5" becomes 380 x 360,
    // not 2000.
    for (const auto& c : {Case{nullptr, 380, 360}, Case{"2000", 2000, 2000}, Case{"2000.5", 380, 360},
                          Case{"100", 380, 360}, Case{"280", 280, 280}, Case{"220", 380, 220},
                          Case{"219", 380, 360}, Case{"wide", 380, 360}, Case{"inf", 380, 360}}) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        settings_->clear_all();
        if (c.stored) {
            set(kPetMapWidthKey, c.stored);
            set(kPetMapHeightKey, c.stored);
        }
        EXPECT_EQ(pet_map_width(settings_.get()), c.width);
        EXPECT_EQ(pet_map_height(settings_.get()), c.height);
    }
}

TEST_F(PetMap, SwitchingOnBuildsPlacesAndOpensItOffDestroys) {
    // "maps" off: refused, nothing written.
    maps_ = false;
    auto refused = set_pet_map_overlay_enabled(hooks(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Disabled in performance settings");
    EXPECT_FALSE(get(kPetMapEnabledKey));
    EXPECT_TRUE(host_.created.empty());

    // Off without a window writes "false" and succeeds.
    ASSERT_TRUE(set_pet_map_overlay_enabled(hooks(), false));
    EXPECT_EQ(get(kPetMapEnabledKey), "false");

    maps_ = true;
    set(kPetMapWidthKey, "412.5");
    ASSERT_TRUE(set_pet_map_overlay_enabled(hooks(), true));
    EXPECT_EQ(get(kPetMapEnabledKey), "true");
    ASSERT_EQ(host_.created.size(), 1u);
    const auto& spec = host_.created[0];
    EXPECT_EQ(spec.label, "petMapOverlay");
    EXPECT_EQ(spec.page, "pet-map.html");
    EXPECT_EQ(spec.title, "movrix DPS \u2014 Pet mini-map");
    // The stored 412.5 is rounded up to whole pixels; the height has no stored value and takes its
    // default of 360.
    EXPECT_EQ(spec.width, 413);
    EXPECT_EQ(spec.height, 360);
    EXPECT_EQ(spec.min_width, 280);
    EXPECT_EQ(spec.min_height, 220);
    EXPECT_TRUE(spec.hidden && spec.keep_above && spec.transparent && spec.skip_taskbar && !spec.decorated);
    EXPECT_FALSE(spec.focus_on_map);
    // Default place: right of the game's client area less 320, 60 below its top.
    ASSERT_EQ(host_.moves.size(), 1u);
    // From the game at 100,50 and 1600 wide: x = 100 + 1600 - 320 = 1380, y = 50 + 60 = 110.
    EXPECT_EQ(host_.moves[0].second, (platform::PhysicalPoint{1380, 110}));
    // The ?. makes the call do nothing while the page has not yet defined petMiniMap.
    EXPECT_EQ(host_.scripts.back(), std::make_pair(std::string("petMapOverlay"), std::string("window.petMiniMap?.open()")));
    host_.run_posted();
    EXPECT_TRUE(map().passes);

    // A second switch-on reuses the window.
    ASSERT_TRUE(set_pet_map_overlay_enabled(hooks(), true));
    EXPECT_EQ(host_.created.size(), 1u);

    // Both are set by hand so that switching off has something to clear. A ready flag left behind
    // would pass off the next window as loaded before its page is.
    pet_map_page_ready().store(true);
    record_pet_map_drag_start(clock_);
    ASSERT_TRUE(set_pet_map_overlay_enabled(hooks(), false));
    EXPECT_EQ(host_.destroyed, std::vector<std::string>{"petMapOverlay"});
    EXPECT_FALSE(pet_map_page_ready().load());
    EXPECT_FALSE(pet_map_drag_start());
    EXPECT_EQ(get(kPetMapEnabledKey), "false");
}

TEST_F(PetMap, StoredPlaceAndLock) {
    set(kPetMapXKey, "-40");
    set(kPetMapYKey, "+70");
    ASSERT_TRUE(create_pet_map_window(hooks()));
    // A minus and a plus sign are both accepted, and a place left of 0 is taken as stored.
    EXPECT_EQ(host_.moves.back().second, (platform::PhysicalPoint{-40, 70}));
    host_.run_posted();

    // Locked while Alt is held: still takes the mouse; the pages hear the lock.
    set_pet_map_locked(hooks().locks, true, true);
    host_.run_posted();
    EXPECT_EQ(get(kPetMapLockedKey), "true");
    EXPECT_FALSE(map().passes);
    EXPECT_EQ(events_.back(), "pet-map-lock true");
    // The next pass after Alt is released makes it click-through.
    set(kPetMapEnabledKey, "true");
    pass();
    EXPECT_TRUE(map().passes);
    // Alt overrides the lock for as long as it is held, which is how a locked map can still be
    // reached with the mouse.
    alt_ = true;
    pass();
    EXPECT_FALSE(map().passes);
}

TEST_F(PetMap, SizesGoThroughTheDeferredWriter) {
    ASSERT_TRUE(create_pet_map_window(hooks()));
    // At scale 2 the physical 825 x 720 becomes 412.5 x 360 in logical units. The half is kept,
    // and a whole number is written without a decimal point. The store itself stays untouched
    // until the pending values are written.
    map().state.scale = 2;
    map().state.inner_size = {825, 720};
    pet_map_window_event(hooks().locks, platform::WindowEvent::Resized);
    auto pending = take_pending_geometry();
    EXPECT_EQ(pending[kPetMapWidthKey], "412.5");
    EXPECT_EQ(pending[kPetMapHeightKey], "360");
    EXPECT_FALSE(get(kPetMapWidthKey));
}

TEST_F(PetMap, TaskShowsAndFeedsOnlyWhileWanted) {
    // "maps" off: the pass does nothing at all.
    set(kPetMapEnabledKey, "true");
    maps_ = false;
    pass();
    EXPECT_TRUE(host_.created.empty());
    maps_ = true;

    // On, the game not running: built but hidden, nothing sent for it.
    game_.reset();
    pass();
    ASSERT_EQ(host_.created.size(), 1u);
    EXPECT_FALSE(map().state.visible);
    EXPECT_EQ(positions_sent(), 0u);

    // The game in front, but the page not ready yet: still hidden.
    game_ = WindowRect{100, 50, 1600, 900};
    pass();
    EXPECT_FALSE(map().state.visible);
    pet_map_page_ready().store(true);
    pass();
    EXPECT_TRUE(map().state.visible);
    EXPECT_EQ(positions_sent(), 1u);
    pass();
    EXPECT_EQ(positions_sent(), 1u);  // unchanged: not sent again
    // One changed field in the snapshot is enough for a new event.
    snapshot_ = R"({"identity":null,"pendingIdentity":false,"position":null})";
    pass();
    EXPECT_EQ(positions_sent(), 2u);

    // Another program in front: hidden; back: shown and fed again.
    front_ = false;
    pass();
    EXPECT_FALSE(map().state.visible);
    front_ = true;
    pass();
    EXPECT_TRUE(map().state.visible);
    // The snapshot is the one already sent, so this third event shows that hiding makes the task
    // forget what it last sent.
    EXPECT_EQ(positions_sent(), 3u);

    // Switched off in the settings: hidden, not destroyed.
    set(kPetMapEnabledKey, "false");
    pass();
    EXPECT_FALSE(map().state.visible);
    // The pass hides the window, while set_pet_map_overlay_enabled() with false destroys it.
    EXPECT_TRUE(host_.destroyed.empty());
}

// While a pass would do nothing the task passes less often; anything shown,
// or the mini-map switched on, brings the 100 ms pass back.
TEST_F(PetMap, IdleOnlyWhileNothingIsShownOrWanted) {
    EXPECT_TRUE(pet_map_idle(hooks())) << "off, nothing shown";
    auto& tool = host_.open("tool_pets", 0x77);
    EXPECT_FALSE(pet_map_idle(hooks())) << "the pets tool shown";
    maps_ = false;
    EXPECT_TRUE(pet_map_idle(hooks())) << "the maps gate closed";
    maps_ = true;
    tool.state.visible = false;
    EXPECT_TRUE(pet_map_idle(hooks())) << "the pets tool hidden";
    set(kPetMapEnabledKey, "true");
    EXPECT_FALSE(pet_map_idle(hooks())) << "switched on, even before its window exists";
    set(kPetMapEnabledKey, "false");
    host_.open(std::string(kPetMapLabel), 0x88);
    EXPECT_FALSE(pet_map_idle(hooks())) << "switched off but still shown: one pass hides it";
    pass();
    EXPECT_FALSE(map().state.visible);
    EXPECT_TRUE(pet_map_idle(hooks()));
}

TEST_F(PetMap, PetsToolWindowFeed) {
    // The mini-map itself is off in this test; a visible pets tool is reason enough for the pass
    // to send positions.
    auto& tool = host_.open("tool_pets", 0x77);
    pass();
    EXPECT_EQ(positions_sent(), 1u);
    pass();
    EXPECT_EQ(positions_sent(), 1u);
    tool.state.visible = false;
    // This pass sees the tool hidden and drops the memory of the last snapshot; without it the one
    // below would send nothing.
    pass();
    tool.state.visible = true;
    pass();
    EXPECT_EQ(positions_sent(), 2u);  // shown again: the same snapshot once more
}

TEST_F(PetMap, DragEndsOnReleaseOrPastTheLimitAndThePlaceIsClamped) {
    set(kPetMapEnabledKey, "true");
    pass();  // built; a new page reports ready afresh
    pet_map_page_ready().store(true);
    auto& window = map();
    window.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    window.state.outer_size = {380, 360};
    window.state.outer_position = {1380, 110};
    // Drops the move made at creation, so the list holds those of the drag alone.
    host_.moves.clear();

    // Held for up to 120 s: left alone.
    record_pet_map_drag_start(clock_);
    button_ = true;
    window.state.outer_position = {1700, 200};
    // Exactly 120 s is still within the limit. The window reaches to 1700 + 380 = 2080, past the
    // monitor's 1920, yet it is not pulled back while the button is held.
    clock_ += 120s;
    pass();
    EXPECT_TRUE(host_.moves.empty());
    EXPECT_FALSE(get(kPetMapXKey));
    // Released: stored, then pulled back onto the monitor.
    button_ = false;
    pass();
    // The place stored is where the player let go, 1700, not the corrected one. The window then
    // moves to 1920 - 380 = 1540, and y stays, as 200 + 360 fits into 1080.
    EXPECT_EQ(get(kPetMapXKey), "1700");
    EXPECT_EQ(get(kPetMapYKey), "200");
    EXPECT_FALSE(pet_map_drag_start());
    ASSERT_EQ(host_.moves.size(), 1u);
    EXPECT_EQ(host_.moves[0].second, (platform::PhysicalPoint{1540, 200}));

    // A drag whose release was missed ends after 120 s.
    window.state.outer_position = {20, 30};
    record_pet_map_drag_start(clock_);
    button_ = true;
    clock_ += 120s + 1ms;
    pass();
    EXPECT_EQ(get(kPetMapXKey), "20");
    EXPECT_FALSE(pet_map_drag_start());

    // A window wider than its monitor sits at its left edge.
    window.state.outer_size = {2000, 360};
    host_.moves.clear();
    pass();
    ASSERT_EQ(host_.moves.size(), 1u);
    EXPECT_EQ(host_.moves[0].second, (platform::PhysicalPoint{0, 30}));
}

TEST_F(PetMap, FailedCreationSwitchesItOff) {
    logging::LogCapture log(logging::Level::Warn);
    set(kPetMapEnabledKey, "true");
    host_.create_fails = "no display";
    pass();
    EXPECT_EQ(get(kPetMapEnabledKey), "false");
    EXPECT_EQ(log.matching("[PET_MAP] window creation failed: no display").size(), 1u);
    // With the setting now "false" this pass does not try again. Otherwise each pass would fail
    // anew and log another line.
    pass();
    EXPECT_EQ(log.matching("[PET_MAP]").size(), 1u);
}

}  // namespace
}  // namespace overlay
