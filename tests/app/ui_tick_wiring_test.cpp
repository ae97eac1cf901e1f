#include "app/ui_tick_wiring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/checklist_saves.h"
#include "app/forwarding_app.h"
#include "app/invoke_helper.h"
#include "common/folder_lock.h"
#include "config/settings.h"
#include "publish/obs_server.h"
#include "store/data_storage.h"

namespace app {
namespace {

using testing::TempFolder;

std::vector<std::string> names(const HeadlessApp& app) {
    std::vector<std::string> out;
    for (const auto& event : app.events()) out.push_back(event.name);
    return out;
}

TEST(UiTickApp, OneTickEmitsTheViewsInOrder) {
    TempFolder folder;
    HeadlessApp app{folder.path()};
    UiTickState tick;
    run_ui_tick(app, tick);  // no state yet: nothing but the count
    EXPECT_EQ(tick.tick, 1u);
    EXPECT_TRUE(app.events().empty());

    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    state->calculator.value =
        analysis::new_dps_calculator(state->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::PvpTargets);
    app.manage<AppState>(state);
    state->store->data.world_events.push_back({"fieldBossSpawn", "X", 2400001, std::nullopt});
    ASSERT_TRUE(publish::set_obs_source_enabled(state->obs, true));

    run_ui_tick(app, tick);
    EXPECT_EQ(names(app), (std::vector<std::string>{"dps-update", "world-event", "ping-update"}));
    const auto events = app.events();
    EXPECT_EQ(nlohmann::json::parse(events[0].payload_json)["targetMode"], "pvpTargets");
    EXPECT_EQ(events[2].payload_json, "null");
    EXPECT_TRUE(state->pvp_mode.load());
    EXPECT_EQ(*state->obs.snapshot->copy(), "{}");  // PvP mode keeps the page's document

    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    state->calculator.value->seen_damage_gen = -1;
    run_ui_tick(app, tick);
    EXPECT_FALSE(state->pvp_mode.load());
    EXPECT_TRUE(state->obs.snapshot->copy()->starts_with(R"({"bossDead":false,)"));
    // The changed view is sent again; the same ping is not, and the queue was emptied.
    EXPECT_EQ(names(app), (std::vector<std::string>{"dps-update", "world-event", "ping-update", "dps-update"}));
    run_ui_tick(app, tick);  // nothing changed: nothing sent
    EXPECT_EQ(names(app).size(), 4u);
    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::PvpTargets);
    state->calculator.value->seen_damage_gen = -1;
    run_ui_tick(app, tick);
    EXPECT_EQ(names(app).size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(app.events().back().payload_json)["targetMode"], "pvpTargets");
    state->calculator.value->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    ASSERT_TRUE(publish::set_obs_source_enabled(state->obs, false));
}

// Every tenth tick offers the checklist for saving; the exit save is forced.
TEST(UiTickApp, ChecklistSavesOnEveryTenthTickAndAtExit) {
    TempFolder folder;
    HeadlessApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    app.manage<AppState>(state);
    auto& checklist = state->store->data.checklist.value;
    const auto file = folder.path() / "character_checklist_v1.json";
    checklist.path = file.string();
    checklist.dirty = true;
    UiTickState tick;
    for (int i = 0; i < 9; ++i) run_ui_tick(app, tick);
    EXPECT_FALSE(std::filesystem::exists(file));
    run_ui_tick(app, tick);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(checklist.dirty);

    checklist.dirty = true;
    for (int i = 0; i < 10; ++i) run_ui_tick(app, tick);
    EXPECT_TRUE(checklist.dirty);  // within 5 s of the last save
    save_checklist_at_exit(app);
    EXPECT_FALSE(checklist.dirty);
}

// The capture's ticks lie on the 500 ms grid from its first time; each runs
// before the packets of a later time, and a gap runs every tick it held.
TEST(UiTickApp, CaptureClockTicksFollowTheCapturesGrid) {
    struct Case {
        std::vector<int64_t> times;
        uint64_t ticks;
    };
    const Case cases[] = {
        {{}, 0},
        {{10'000}, 1},                   // the first tick at once
        {{10'000, 10'499}, 1},           // not yet due
        {{10'000, 10'500}, 2},           // due at its time
        {{10'000, 10'200, 12'000}, 5},   // 10.0, 10.5, 11.0, 11.5, 12.0 s
        {{10'000, 10'000, 10'000}, 1},   // one time, one tick
        {{10'000, 610'000}, 1'201},      // ten minutes without packets
    };
    for (const auto& c : cases) {
        TempFolder folder;
        HeadlessApp app{folder.path()};
        CaptureClockTicks ticks(app);
        for (int64_t t : c.times) ticks.advance_to(t);
        EXPECT_EQ(ticks.ticks(), c.ticks) << c.times.size() << " times";
    }
}

// Past the quiet window after a packet the ticks of a gap are counted but
// only the last one runs: a replay costs passes for the time near its
// packets, whatever the gaps between them.
TEST(UiTickApp, CaptureClockTicksJumpTheQuietPartOfAGap) {
    constexpr int64_t kYearMs = 366LL * 86'400'000;
    constexpr uint64_t kNearPasses = kCaptureClockQuietMs / 500;  // after a packet, before the jump
    struct Case {
        std::vector<int64_t> times;
        uint64_t ticks;
        uint64_t passes;
    };
    const Case cases[] = {
        {{10'000, 10'000 + kCaptureClockQuietMs}, kNearPasses + 1, kNearPasses + 1},  // no jump yet
        {{10'000, 10'000 + kCaptureClockQuietMs + 500}, kNearPasses + 2, kNearPasses + 2},
        {{10'000, 610'000}, 1'201, kNearPasses + 2},
        {{10'000, 610'250}, 1'201, kNearPasses + 2},     // the last tick due before the packet
        {{10'000, 10'000 + kYearMs}, 1 + kYearMs / 500, kNearPasses + 2},
        {{10'000, 610'000, 611'000}, 1'203, kNearPasses + 4},
        {{10'000, 610'000, 5'000, 1'210'000}, 2'401, 2 * kNearPasses + 3},  // a time back changes nothing
    };
    for (const auto& c : cases) {
        TempFolder folder;
        HeadlessApp app{folder.path()};
        CaptureClockTicks ticks(app);
        for (int64_t t : c.times) ticks.advance_to(t);
        EXPECT_EQ(ticks.ticks(), c.ticks) << c.times.back();
        EXPECT_EQ(ticks.passes(), c.passes) << c.times.back();
    }
}

TEST(UiTickApp, PvpTeamPushGoesToThePanelOnly) {
    TempFolder folder;
    HeadlessApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    app.manage<AppState>(state);
    push_pvp_team_snapshot(app, "combatAssistPvpTeams", 10, 1440);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "combatAssistPvpTeams");
    EXPECT_EQ(events[0].name, "pvp-team-snapshot");
    // No scale factor to ask: 1.0.
    EXPECT_TRUE(events[0].payload_json.ends_with(R"("truncated":false},"viewportHeight":1440.0})"))
        << events[0].payload_json;
}

// A headless handle with windows whose visibility the test sets.
class WindowedApp final : public testing::ForwardingApp {
public:
    explicit WindowedApp(const std::filesystem::path& folder) : ForwardingApp(folder) {}
    Result<bool> window_visible(std::string_view label) override {
        auto it = shown.find(std::string(label));
        if (it == shown.end()) return tl::unexpected(std::string("no window"));
        return it->second;
    }

    std::map<std::string, bool> shown;
};

TEST(UiTickApp, PvpSummaryGoesToTheShownPvpWindowOnly) {
    TempFolder folder;
    WindowedApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    state->store->data.local_player_id = 1000;
    app.manage<AppState>(state);

    push_pvp_summary(app, *state);  // no such window
    app.shown["tool_pvp"] = false;
    push_pvp_summary(app, *state);  // hidden
    EXPECT_TRUE(app.inner.events().empty());

    app.shown["tool_pvp"] = true;
    push_pvp_summary(app, *state);
    push_pvp_summary(app, *state);  // every tick, changed or not
    const auto events = app.inner.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].label, "tool_pvp");
    EXPECT_EQ(events[0].name, "pvp-snapshot");
    EXPECT_TRUE(events[0].payload_json.starts_with(R"({"localId":1000,)")) << events[0].payload_json;
    EXPECT_EQ(events[1].label, "tool_pvp");
}


// The meter window as the shell reports it: shown, at a place and size.
class MeterWindowApp final : public testing::ForwardingApp {
public:
    explicit MeterWindowApp(const std::filesystem::path& folder) : ForwardingApp(folder) {}
    std::optional<platform::WindowState> window_state(std::string_view label) override {
        if (label != "main") return std::nullopt;
        platform::WindowState state;
        state.visible = true;
        return state;
    }
    std::unique_ptr<platform::WindowGeometry> window_geometry(std::string_view label) override {
        if (label != "main") return nullptr;
        return std::make_unique<Geometry>(*this);
    }

    platform::PhysicalPoint place{300, 200};
    platform::PhysicalSize size{420, 260};

private:
    struct Geometry final : platform::WindowGeometry {
        explicit Geometry(MeterWindowApp& app) : app(app) {}
        Result<double> scale_factor() override { return 1.0; }
        Result<std::optional<platform::MonitorRect>> current_monitor() override { return std::nullopt; }
        Result<platform::PhysicalSize> inner_size() override { return app.size; }
        Status set_inner_size_logical(double, double) override { return {}; }
        Result<platform::PhysicalPoint> outer_position() override { return app.place; }
        Status set_outer_position(platform::PhysicalPoint) override { return {}; }
        MeterWindowApp& app;
    };
};

// Another process holding the settings lock never holds the tick up: the
// meter's new place and size are kept for the store's worker, which writes
// them once the lock is free.
TEST(UiTickApp, TheMetersPlaceIsKeptWithoutWaitingForAnotherProcess) {
    TempFolder folder;
    MeterWindowApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->store = store::new_data_storage();
    state->settings = config::Settings::load_settings(folder.path());
    app.manage<AppState>(state);
    auto held = common::FolderLock::try_acquire(folder.path());
    ASSERT_TRUE(held);
    UiTickState tick;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) run_ui_tick(app, tick);
    EXPECT_LT(std::chrono::steady_clock::now() - started, config::kSettingsLockWait);
    const std::map<std::string, std::string> place = {
        {"window.x", "300"}, {"window.y", "200"}, {"window.width", "420"}, {"window.height", "260"}};
    for (const auto& [key, value] : place) EXPECT_EQ(state->settings->get_setting(key), value) << key;
    EXPECT_EQ(state->settings->unsaved_keys().size(), 4u);

    held.reset();
    EXPECT_TRUE(state->settings->save_at_exit());
    const auto saved = config::Settings::load_settings(folder.path());
    for (const auto& [key, value] : place) EXPECT_EQ(saved->get_setting(key), value) << key;
}

}  // namespace
}  // namespace app
