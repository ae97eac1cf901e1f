/*
 * Applies a computed profile to a settings store, a data storage, the combat assist state and a
 * set of window labels, then checks what was closed, cleared and emitted. ApplyTest bundles these
 * targets and keeps the last applied profile, so that an apply acts only when the profile differs
 * from the one before. The later tests leave the fixture aside and fit single panels into a screen
 * area, using a fake panel and saved positions read from settings.
 */
#include "publish/profile_apply.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "assist/combat_assist.h"
#include "settings_fixture.h"
#include "store/data_storage.h"

namespace publish {
namespace {

using testing::TempSettings;

struct RecordedEvent {
    std::string name;
    std::string payload;
};

// Holds the open windows as a plain set of labels. Both overrides take the mutex because the
// concurrency test calls apply from several threads; the tests read the set directly only while no
// apply is running.
class FakeWindows final : public WindowControl {
public:
    explicit FakeWindows(std::set<std::string> open) : open(std::move(open)) {}
    std::vector<std::string> window_labels() override {
        std::lock_guard lock(mutex);
        return {open.begin(), open.end()};
    }
    bool destroy_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        // A set erases at most one entry, so this is false for a label that is not open.
        return open.erase(std::string(label)) == 1;
    }
    std::mutex mutex;
    std::set<std::string> open;
};

class ApplyTest : public ::testing::Test {
protected:
    // Builds new targets on each call, all pointing at the fixture's members. The callbacks
    // capture this, so the targets must not outlive the fixture.
    ProfileTargets targets() {
        return ProfileTargets{
            .settings = *settings,
            .store = store.get(),
            .assist = &assist,
            .windows = &windows,
            .forget_tool_window = [this](std::string_view kind) { forgotten.emplace_back(kind); },
            .emit =
                [this](std::string_view name, std::string_view payload) {
                    // The concurrency test may reach this callback from several threads, and
                    // push_back on a shared vector needs the lock.
                    std::lock_guard lock(events_mutex);
                    events.push_back({std::string(name), std::string(payload)});
                },
        };
    }
    // True when the profile was new and acted on, false when it equals the one kept in last.
    bool apply() { return apply_performance_profile(last, targets()); }

    TempSettings settings;
    store::StoreHandle store = store::new_data_storage();
    assist::SharedCombatAssist assist;
    FakeWindows windows{{"main", "tool_history", "tool_details", "tool_settings", "tool_merchantCards", "tool_pvp",
                         "tool_dock", "tool_bosses", "tool_pets", "petMapOverlay", "combatAssistNotify",
                         "combatAssistCd", "combatAssistBossCast", "combatAssistTargetStats", "combatAssistPvpTeams"}};
    // Carries over from one apply to the next within a test. It starts empty, which is why the
    // first apply acts even on default settings.
    LastAppliedProfile last;
    std::mutex events_mutex;
    std::vector<RecordedEvent> events;
    std::vector<std::string> forgotten;
};

TEST_F(ApplyTest, StartupAppliesOnceWithDefaults) {
    // Set before the first apply, so that the recorder check at the end has a cause other than the
    // replay switch, which is on by default.
    store->data.pvp_targets_mode = true;
    EXPECT_TRUE(apply());
    EXPECT_FALSE(apply());  // the periodic task finds no change
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "performance-profile");
    EXPECT_EQ(events[0].payload, serialize_performance_profile(compute_performance_profile(*settings)));
    // The fixture opens 15 windows and the default profile closes none of them.
    EXPECT_EQ(windows.open.size(), 15u);
    const auto& data = store->data;
    EXPECT_TRUE(data.assist_enabled && data.boss_assist_enabled && data.player_assist_enabled && data.replay_enabled);
    EXPECT_TRUE(data.replay_recorder.disabled);  // follows the PvP-target flag
}

TEST_F(ApplyTest, MinimalModeClosesGatedWindowsAndStopsEverything) {
    ASSERT_TRUE(apply());
    // Puts something into the replay ring and both assist maps, so that finding them empty later
    // proves they were cleared.
    store->data.replay_recorder.event_ring.push_back(replay::HitEvent{});
    assist.value.cooldowns[7][100] = {};
    assist.value.boss_casts[9] = {};
    settings.set("vavUzuve.minimalMode", "true");
    ASSERT_TRUE(apply());
    // Seven of the 15 windows remain: the main window, the tools without a blocking gate, and the
    // pvp tool and target stats panel that minimal mode keeps.
    EXPECT_EQ(windows.open, (std::set<std::string>{"main", "tool_history", "tool_details", "tool_settings",
                                                    "tool_merchantCards", "tool_pvp", "combatAssistTargetStats"}));
    // Sorted so that the test does not depend on the order in which windows are closed. Eight
    // windows close but only the three tool windows are reported, by their kind without the
    // "tool_" prefix.
    std::sort(forgotten.begin(), forgotten.end());
    EXPECT_EQ(forgotten, (std::vector<std::string>{"bosses", "dock", "pets"}));
    const auto& data = store->data;
    EXPECT_FALSE(data.assist_enabled || data.boss_assist_enabled || data.player_assist_enabled || data.replay_enabled);
    EXPECT_TRUE(data.replay_recorder.disabled);
    EXPECT_TRUE(data.replay_recorder.event_ring.empty());
    EXPECT_TRUE(assist.value.cooldowns.empty());
    EXPECT_TRUE(assist.value.boss_casts.empty());
    // One event from the first apply and one from the change to minimal mode.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].payload.starts_with(R"({"minimal":true,"custom":false,)"));
}

TEST_F(ApplyTest, ReplaySwitchClearsRecorderOnlyWhenItsStateChanges) {
    settings.set("vavUzuve.performance.custom", "true");
    ASSERT_TRUE(apply());
    // A reference into the store, so each later check sees the recorder as the latest apply left
    // it.
    auto& recorder = store->data.replay_recorder;
    ASSERT_FALSE(recorder.disabled);
    recorder.event_ring.push_back(replay::HitEvent{});
    settings.set("vavUzuve.performance.replay", "false");
    ASSERT_TRUE(apply());
    EXPECT_TRUE(recorder.disabled);
    EXPECT_TRUE(recorder.event_ring.empty());
    settings.set("vavUzuve.performance.replay", "true");
    ASSERT_TRUE(apply());
    EXPECT_FALSE(recorder.disabled);

    // With the PvP-target flag set the recorder stays off and untouched.
    store->data.pvp_targets_mode = true;
    replay::reset_replay_recorder(recorder, true);
    // A marker value: if either of the next two applies reset the recorder, 42 would be at risk.
    // The recorder is already disabled by the flag, so switching replay off and on leaves its
    // state the same.
    recorder.available_from_ms = 42;
    settings.set("vavUzuve.performance.replay", "false");
    ASSERT_TRUE(apply());
    settings.set("vavUzuve.performance.replay", "true");
    ASSERT_TRUE(apply());
    EXPECT_TRUE(recorder.disabled);
    EXPECT_EQ(recorder.available_from_ms, 42);
}

TEST_F(ApplyTest, ReEnabledFeatureIsReportedButNotReopened) {
    settings.set("vavUzuve.performance.custom", "true");
    settings.set("vavUzuve.performance.dock", "false");
    ASSERT_TRUE(apply());
    EXPECT_FALSE(windows.open.contains("tool_dock"));
    (void)settings->clear_all();
    // Clearing the settings removes both the custom flag and the dock key, so dock is on by
    // default again. That is a new profile and is applied, but applying only closes windows.
    ASSERT_TRUE(apply());
    EXPECT_FALSE(windows.open.contains("tool_dock"));
    EXPECT_NE(events.back().payload.find(R"("dock":true)"), std::string::npos);
}

TEST_F(ApplyTest, ConcurrentAppliesOfOneChangeActOnce) {
    ASSERT_TRUE(apply());
    settings.set("vavUzuve.minimalMode", "true");
    std::atomic<int> acted{0};
    std::vector<std::thread> threads;
    // Four threads race on the same last profile. The comparison with it and its update must be
    // one step, or two threads could both see the change and act.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { acted += apply() ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(acted.load(), 1);
    // One event from the apply before the threads and one from the single thread that acted.
    EXPECT_EQ(events.size(), 2u);
}

// Keeps size and position in memory and accepts every change, so a test can read back where the
// fitting left the panel.
class FakePanel final : public PanelWindow {
public:
    FakePanel(std::string label, PanelSize size, PanelPoint at) : label_(std::move(label)), size_(size), at_(at) {}
    std::string label() const override { return label_; }
    std::optional<PanelSize> size() override { return size_; }
    bool set_size(PanelSize size) override {
        size_ = size;
        ++resizes;
        return true;
    }
    std::optional<PanelPoint> position() override { return at_; }
    bool set_position(PanelPoint point) override {
        at_ = point;
        ++moves;
        return true;
    }
    PanelSize size_value() const { return size_; }
    PanelPoint at() const { return at_; }
    int resizes = 0;
    int moves = 0;

private:
    std::string label_;
    PanelSize size_;
    PanelPoint at_;
};

TEST(FitAssistPanel, PullsPanelsInsideTheArea) {
    const PanelArea screen{0, 0, 1920, 1080};
    struct FitCase {
        const char* name;
        std::string label;
        PanelSize size;
        PanelPoint at;
        std::optional<std::pair<std::string, std::string>> saved;  // x, y
        bool dragging;
        PanelSize want_size;
        PanelPoint want_at;
    };
    // The size is cut to the area first, then the position is clamped to what is left. A width of
    // 2000 becomes 1920, which leaves only x = 0, while y = 200 stays because 200 + 500 fits in
    // 1080. A panel 300 wide at x = 1800 moves to 1920 - 300 = 1620. A saved position replaces the
    // current one if both parts are valid: -9999 is taken and clamped to 0, while -10000 drops the
    // saved pair, y included.
    const std::vector<FitCase> cases = {
        {"saved position clamped", "combatAssistCd", {300, 200}, {500, 500}, std::pair{"-50", "40"}, false,
         {300, 200}, {0, 40}},
        {"too wide: shrunk then placed", "combatAssistCd", {2000, 500}, {300, 200}, {}, false, {1920, 500}, {0, 200}},
        {"saved x below the floor ignored", "combatAssistCd", {300, 200}, {1800, 10}, std::pair{"-10000", "40"},
         false, {300, 200}, {1620, 10}},
        {"saved x at the floor taken", "combatAssistCd", {300, 200}, {1800, 10}, std::pair{"-9999", "40"}, false,
         {300, 200}, {0, 40}},
        {"dragging: untouched", "combatAssistCd", {2000, 500}, {-300, 0}, {}, true, {2000, 500}, {-300, 0}},
        {"not a panel: untouched", "main", {2000, 500}, {-300, 0}, {}, false, {2000, 500}, {-300, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempSettings settings;
        // The keys use the kind "cooldown", while the window label is "combatAssistCd"; the
        // fitting has to map one to the other to find them.
        if (c.saved) {
            settings.set("assist.window.cooldown.x", c.saved->first);
            settings.set("assist.window.cooldown.y", c.saved->second);
        }
        FakePanel panel(c.label, c.size, c.at);
        // The callback is asked by kind, not by window label. A panel being dragged keeps its size
        // and position even when it lies outside the area.
        fit_assist_panel_window(panel, screen, *settings, [&](std::string_view kind) {
            return c.dragging && kind == "cooldown";
        });
        EXPECT_EQ(panel.size_value().width, c.want_size.width);
        EXPECT_EQ(panel.size_value().height, c.want_size.height);
        EXPECT_EQ(panel.at(), c.want_at);
    }
}

TEST(FitAssistPanel, SavedPositionParsing) {
    TempSettings settings;
    // Whole decimal numbers only, with an optional sign. Spaces, fractions and trailing letters
    // are refused, and so is 2147483648, one more than a signed 32-bit integer holds.
    const std::vector<std::pair<std::string, bool>> values = {
        {"+12", true}, {"-9999", true}, {"-10000", false}, {"1.5", false}, {"", false},
        {"12a", false}, {"2147483648", false}, {" 1", false}};
    for (const auto& [text, valid] : values) {
        settings.set("assist.window.buff.x", text);
        // The y value is valid throughout, so x alone decides the outcome.
        settings.set("assist.window.buff.y", "0");
        EXPECT_EQ(saved_panel_position(*settings, "buff").has_value(), valid) << text;
    }
    EXPECT_EQ(assist_panel_window_label("targetCooldown"), std::optional<std::string_view>("combatAssistTargetCd"));
    // Kinds match by exact case.
    EXPECT_FALSE(assist_panel_window_label("Buff").has_value());
}

}  // namespace
}  // namespace publish
