// The combat-assist panels on a fake window host: default places, creation,
// the switch of the assist settings, the page commands, the toasts and the
// watcher cycle.
#include "overlay/assist_panels.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.h"
#include "fake_window_host.h"
#include "overlay/window_layout.h"
#include "logging/logger.h"

namespace overlay {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindowHost;

class AssistPanels : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("assist_panels_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
        // The meter at (100, 200), 300 high, on a 1920 x 1080 monitor.
        auto& main = host_.open("main", 0x10);
        main.state.outer_position = {100, 200};
        main.state.outer_size = {400, 300};
        main.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Wires the panel code to the fixture. The sets are handed over by reference, so tests can
    // seed and read content_ and drags_ directly, and the hooks that answer from a field read it
    // at call time, so a change between two calls counts at once. Minimal mode and the PvP answers
    // come from fields here, not from the settings.
    AssistHooks hooks() {
        AssistHooks made{.host = host_, .settings = settings_.get()};
        made.sets = std::make_shared<AssistPanelSets>(
            AssistPanelSets{content_mutex_, content_, drags_mutex_, drags_});
        made.feature_enabled = [this](std::string_view feature) { return !closed_.contains(std::string(feature)); };
        made.minimal_mode = [this] { return minimal_; };
        made.pvp_panel_enabled = [this] { return pvp_ok_; };
        made.pvp_target_mode = [this] { return pvp_mode_; };
        made.game_rect = [this] { return game_; };
        made.game_foreground = [this] { return game_front_; };
        made.own_foreground = [] { return false; };
        // A place counts as stored only with both coordinates; one alone is treated like none.
        // Negative numbers are read as they stand.
        made.preferred_position = [this](std::string_view kind) -> std::optional<platform::PhysicalPoint> {
            auto x = settings_->get_setting("assist.window." + std::string(kind) + ".x");
            auto y = settings_->get_setting("assist.window." + std::string(kind) + ".y");
            if (!x || !y) return std::nullopt;
            return platform::PhysicalPoint{std::stoi(*x), std::stoi(*y)};
        };
        // Records the label and moves nothing, so positions in the checks come from the panel code
        // alone.
        made.fit_panel = [this](std::string_view label, const platform::WindowRect&) { fitted_.emplace_back(label); };
        made.input_passes = [this](uint64_t id) -> std::optional<bool> {
            // Looked up by window id, so windows open at the same time need different ids for this
            // answer to be right.
            for (auto& [label, window] : host_.windows) {
                if (window.id == id) return window.passes;
            }
            return std::nullopt;
        };
        made.left_button_held = [this] { return button_down_; };
        made.unlock_pvp_tool = [this] { ++pvp_unlocks_; };
        made.now = [this] { return now_; };
        return made;
    }
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(settings_->set_setting(key, value)); }
    std::optional<std::string> get(const std::string& key) { return settings_->get_setting(key); }
    bool open(std::string_view label) { return host_.windows.contains(label); }
    // Opens a panel window as the shell would show it: visible, taking clicks.
    testing::FakeWindow& show_panel(size_t index, uint64_t id) {
        auto& window = host_.open(std::string(kAssistPanels[index].label), id);
        window.state.outer_size = {320, 72};
        return window;
    }
    // Runs the posted steps and answers whether the window lets clicks through.
    bool passes(std::string_view label) {
        // Click-through changes are posted, not made at once; running them first makes the answer
        // current. The label must name an open window.
        host_.run_posted();
        return host_.windows.find(label)->second.passes;
    }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    FakeWindowHost host_;
    std::mutex content_mutex_;
    // Holds panel kinds such as "cooldown", not window labels such as "combatAssistCd"; a kind is
    // in it while its page has something to show.
    std::set<std::string> content_;
    std::mutex drags_mutex_;
    // Maps the kind of panel to the time its drag began; an entry stays until the watcher records
    // or drops it.
    std::map<std::string, std::chrono::steady_clock::time_point> drags_;
    std::set<std::string> closed_;
    bool minimal_ = false;
    bool pvp_ok_ = false;
    bool pvp_mode_ = false;
    // Empty stands for no game window; game_front_ is answered separately, since the game can be
    // open behind another window.
    std::optional<platform::WindowRect> game_ = platform::WindowRect{0, 0, 1600, 900};
    bool game_front_ = true;
    bool button_down_ = false;
    int pvp_unlocks_ = 0;
    std::vector<std::string> fitted_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
};

TEST_F(AssistPanels, DefaultPlacesStackBelowTheMeterThenAboveItThenCascade) {
    struct Case {
        const char* what;
        platform::PhysicalPoint meter;
        uint32_t meter_height;
        std::optional<platform::MonitorRect> monitor;
        size_t index;
        platform::PhysicalPoint expected;
    };
    const platform::MonitorRect full_hd{0, 0, 1920, 1080};
    // Panels stack in steps of 84 px, 72 for the panel and 12 for the gap. Index 3 below a meter
    // ending at 500 gives 500 + 12 + 3 * 84 = 764. Above the meter, index 2 gives 800 - 12 - 3 *
    // 84 = 536. Index 8 would need 1184 below and -568 above, so its top is set to 8 and it shifts
    // right by 8 * 36 to 388, which keeps clamped panels from covering each other fully.
    const Case cases[] = {
        {"below the meter", {100, 200}, 300, full_hd, 3, {100, 764}},
        {"first panel", {100, 200}, 300, full_hd, 0, {100, 512}},
        {"above the meter, top clamped, cascaded", {100, 200}, 300, full_hd, 8, {388, 8}},
        {"the notifications right below the meter", {100, 200}, 300, full_hd, 9, {100, 512}},
        {"above the meter, room there", {100, 800}, 100, full_hd, 2, {100, 536}},
        {"right edge of the monitor", {1800, 200}, 300, full_hd, 1, {1680, 596}},
        {"monitor to the left, negative", {-1800, 100}, 200, platform::MonitorRect{-1920, 0, 1920, 1080}, 0,
         {-1800, 312}},
        {"no monitor: below whatever the room", {100, 200}, 300, std::nullopt, 8, {100, 1184}},
    };
    for (const auto& c : cases) {
        auto& main = host_.windows.find("main")->second;
        main.state.outer_position = c.meter;
        main.state.outer_size = {400, c.meter_height};
        main.state.monitor = c.monitor;
        auto place = default_assist_position(hooks(), c.index);
        ASSERT_TRUE(place) << c.what;
        EXPECT_EQ(*place, c.expected) << c.what;
    }
    // The default is measured from the meter, so without that window there is no place to give.
    host_.windows.erase("main");
    EXPECT_FALSE(default_assist_position(hooks(), 0));
}

TEST_F(AssistPanels, ANewPanelsDefaultPlaceUnderTheMeterOrTheDockMovesBesideThem) {
    auto& main = host_.windows.find("main")->second;
    main.state.outer_size = {400, 300};
    main.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    auto& dock = host_.open("tool_dock", 0x300);
    // The dock covers x 12 to 53 and y 80 to 545. A panel that would lie on it or on the meter
    // moves 8 px past the right edge: for the dock that is 12 + 42 + 8 = 62, for the meter at 100
    // it is 100 + 400 + 8 = 508.
    dock.state.outer_position = {12, 80};
    dock.state.outer_size = {42, 466};
    struct Case {
        const char* what;
        platform::PhysicalPoint meter;
        size_t index;
        platform::PhysicalPoint expected;
    };
    const Case cases[] = {
        // Clear of both: the default place stays.
        {"below the meter", {66, 80}, 0, {66, 392}},
        // Stacked above a meter near the top, the default would cover it.
        {"above the meter, over it", {100, 60}, 8, {508, 8}},
        // Below a meter left of the dock, the default lies on the dock.
        {"on the dock", {0, 0}, 0, {62, 312}},
    };
    for (const auto& c : cases) {
        main.state.outer_position = c.meter;
        // Both the window and the stored place have to go before each case: an open window would
        // be returned as it is, and a stored place would win over the default being checked.
        host_.windows.erase(std::string(kAssistPanels[c.index].label));
        settings_->update([](auto& map) { map.clear(); });
        ASSERT_TRUE(ensure_assist_window(hooks(), c.index)) << c.what;
        ASSERT_FALSE(host_.moves.empty()) << c.what;
        EXPECT_EQ(host_.moves.back().second, c.expected) << c.what;
    }
}

TEST_F(AssistPanels, APanelGrownUnderTheMeterStepsAsideAndKeepsThatPlace) {
    auto& main = host_.windows.find("main")->second;
    main.state.outer_position = {100, 100};
    main.state.outer_size = {400, 300};
    main.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    // The PvP teams above the meter: room for 72 px, then the teams grow.
    const size_t teams = 8;
    ASSERT_TRUE(ensure_assist_window(hooks(), teams));
    // Reads both coordinates without testing for them, so it may run only once the panel has been
    // made and its default place stored.
    const auto stored = [&] {
        return platform::PhysicalPoint{std::stoi(*settings_->get_setting("assist.window.pvpTeams.x")),
                                       std::stoi(*settings_->get_setting("assist.window.pvpTeams.y"))};
    };
    const auto before = stored();
    EXPECT_EQ(before, (platform::PhysicalPoint{388, 8}));
    // At y 8 a height of 60 ends at 68, above the meter's top at 100. A height of 200 reaches 208
    // while x 388 is left of the meter's right edge at 500, so the panel moves to 500 + 8 = 508.
    // The new place is stored as well, or the next opening would put it back over the meter.
    set_combat_assist_size(hooks(), "pvpTeams", 300, 60, true);
    EXPECT_EQ(stored(), before) << "still clear of the meter";
    host_.moves.clear();
    set_combat_assist_size(hooks(), "pvpTeams", 300, 200, true);
    const auto after = stored();
    ASSERT_FALSE(host_.moves.empty());
    EXPECT_EQ(host_.moves.back().second, after);
    EXPECT_FALSE(rects_overlap({after.x, after.y, 300, 200}, {100, 100, 400, 300}));
    EXPECT_EQ(after, (platform::PhysicalPoint{508, 8}));
    // An empty page's report moves nothing.
    host_.moves.clear();
    set_combat_assist_size(hooks(), "cooldown", 300, 200, false);
    EXPECT_TRUE(host_.moves.empty());
}

// The notifications stand where the settings say, below the meter, and clear
// of the program's other windows: a test toast sent from the settings window
// under the meter shows beside it, not over its title; the cooldowns panel,
// hidden until it has something to show, keeps its place too. "Put back
// below the meter" puts them there again, still clear.
TEST_F(AssistPanels, TheNotificationsStandBelowTheMeterClearOfTheOtherWindows) {
    auto& main = host_.windows.find("main")->second;
    main.state.outer_position = {475, 100};
    main.state.outer_size = {400, 300};
    main.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
    const platform::WindowRect meter{475, 100, 400, 300};
    const auto placed = [&] {
        const auto x = settings_->get_setting("assist.window.notify.x");
        const auto y = settings_->get_setting("assist.window.notify.y");
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // lambda with a result; a lost setting therefore reads as 0 and the remaining checks still
        // run.
        EXPECT_TRUE(x && y);
        return platform::WindowRect{x ? std::stoi(*x) : 0, y ? std::stoi(*y) : 0, 320, 72};
    };
    // Nothing below the meter: right there.
    ASSERT_TRUE(ensure_assist_window(hooks(), kNotifyPanel));
    EXPECT_EQ(placed(), (platform::WindowRect{475, 412, 320, 72}));
    EXPECT_EQ(host_.moves.back().second, (platform::PhysicalPoint{475, 412}));

    // The settings window below the meter, the cooldowns panel made and hidden.
    auto& tool = host_.open("tool_settings", 0x400);
    // This window covers x 475 to 1234 and y 408 to 1007, so the spot at 475, 412 used above is
    // taken now.
    tool.state.outer_position = {475, 408};
    tool.state.outer_size = {760, 600};
    const platform::WindowRect settings_window{475, 408, 760, 600};
    ASSERT_TRUE(ensure_assist_window(hooks(), 0));
    host_.windows.find("combatAssistCd")->second.state.visible = false;
    const auto cooldowns = host_.windows.find("combatAssistCd")->second.state.outer_position;
    const platform::WindowRect cooldowns_rect{cooldowns.x, cooldowns.y, 320, 72};
    // Two ways lead to a fresh place: creating the window with no stored position, or asking for a
    // reset while it is open. Both must avoid the same windows, and the second starts with the
    // window and place left by the first.
    for (const char* road : {"a new window", "put back below the meter"}) {
        if (std::string_view(road) == "a new window") {
            host_.windows.erase("combatAssistNotify");
            settings_->update([](auto& map) {
                map.erase("assist.window.notify.x");
                map.erase("assist.window.notify.y");
            });
            ASSERT_TRUE(ensure_assist_window(hooks(), kNotifyPanel));
        } else {
            reset_notify_position(hooks());
        }
        const auto rect = placed();
        EXPECT_FALSE(rects_overlap(rect, meter)) << road;
        EXPECT_FALSE(rects_overlap(rect, settings_window)) << road << " at " << rect.x << "," << rect.y;
        EXPECT_FALSE(rects_overlap(rect, cooldowns_rect)) << road << " at " << rect.x << "," << rect.y;
        EXPECT_GE(rect.y, 400) << road << ": not above the meter's foot";
        EXPECT_EQ(host_.moves.back().second, (platform::PhysicalPoint{rect.x, rect.y})) << road;
    }
}

TEST_F(AssistPanels, ANewPanelIsHiddenClickThroughAndStandsAtItsStoredDefaultPlace) {
    logging::LogCapture log;
    {
        std::lock_guard lock(content_mutex_);
        // Stands for a leftover from an earlier window of this kind. Creation has to clear it, as
        // the new page has reported nothing yet and a panel counted as filled could take clicks
        // while empty.
        content_.insert("buff");
    }
    auto label = ensure_assist_window(hooks(), 1);
    ASSERT_EQ(label, "combatAssistBuff");
    ASSERT_EQ(host_.created.size(), 1u);
    const auto& spec = host_.created[0];
    EXPECT_EQ(spec.page, "overlay.html");
    EXPECT_EQ(spec.init_script, "window.__ASSIST_PANEL = \"buff\";");
    EXPECT_EQ(spec.title, "movrix DPS \u2014 Combat Assist (buff)");
    EXPECT_EQ(spec.width, 320);
    EXPECT_EQ(spec.height, 72);
    EXPECT_TRUE(spec.hidden && spec.transparent && spec.skip_taskbar && spec.keep_above);
    EXPECT_FALSE(spec.resizable || spec.decorated || spec.focus_on_map);
    EXPECT_TRUE(passes("combatAssistBuff"));
    EXPECT_TRUE(host_.windows.find("combatAssistBuff")->second.above);
    EXPECT_FALSE(content_.contains("buff"));
    EXPECT_EQ(get("assist.window.buff.x"), "100");
    EXPECT_EQ(get("assist.window.buff.y"), "596");
    ASSERT_EQ(host_.moves.size(), 1u);
    EXPECT_EQ(host_.moves[0].second, (platform::PhysicalPoint{100, 596}));
    EXPECT_EQ(log.matching("[ASSIST] overlay window combatAssistBuff created").size(), 1u);

    // Open already: given back unchanged.
    EXPECT_EQ(ensure_assist_window(hooks(), 1), "combatAssistBuff");
    EXPECT_EQ(host_.created.size(), 1u);

    // A stored place wins over the default.
    set("assist.window.cooldown.x", "-40");
    set("assist.window.cooldown.y", "30");
    // Negative coordinates are valid, as a monitor may stand left of the primary one, so the
    // stored place is used as it is.
    ASSERT_TRUE(ensure_assist_window(hooks(), 0));
    EXPECT_EQ(host_.moves.back().second, (platform::PhysicalPoint{-40, 30}));

    // A closed gate gives none, also for an open window.
    closed_.insert("playerAssist");
    EXPECT_FALSE(ensure_assist_window(hooks(), 1));
    EXPECT_TRUE(open("combatAssistBuff"));

    // When creation fails the call answers with no label and logs the host's reason; callers have
    // to test the result before using it.
    host_.create_fails = "no display";
    EXPECT_FALSE(ensure_assist_window(hooks(), 9));
    EXPECT_EQ(log.matching("[ASSIST] overlay window combatAssistNotify could not be created: no display").size(), 1u);
}

TEST_F(AssistPanels, TheGatesFollowTheProfileAndMinimalMode) {
    // With these four features closed no panel may open. Minimal mode then opens the target stats
    // even though pvp is closed. As minimal_ stays true for the last checks, the PvP teams remain
    // shut there while panel 5 and the notifications open again.
    closed_ = {"playerAssist", "bossAssist", "notifications", "pvp"};
    for (size_t i = 0; i < kAssistPanels.size(); ++i) EXPECT_FALSE(assist_panel_gate_open(hooks(), i)) << i;
    minimal_ = true;
    EXPECT_TRUE(assist_panel_gate_open(hooks(), kTargetStatsPanel));
    closed_ = {"playerAssist"};
    EXPECT_TRUE(assist_panel_gate_open(hooks(), 5));
    EXPECT_TRUE(assist_panel_gate_open(hooks(), kNotifyPanel));
    EXPECT_FALSE(assist_panel_gate_open(hooks(), kPvpTeamsPanel));
}

TEST_F(AssistPanels, TheAssistSwitchOpensHidesAndDestroysThePanels) {
    struct Case {
        const char* what;
        bool enabled;
        bool assist_setting;
        bool pvp_ok;
        bool pvp_teams;
        bool open_before;  // panels 0-8 open before the call
        std::set<std::string> open_after;
        std::set<std::string> hidden_after;  // of the open ones
    };
    const std::set<std::string> all_but_9 = {
        "combatAssistCd",       "combatAssistBuff",     "combatAssistDebuff",      "combatAssistTargetBuff",
        "combatAssistTargetCd", "combatAssistBossCast", "combatAssistAllyCd",      "combatAssistTargetStats",
        "combatAssistPvpTeams"};
    // Panels 0 to 3 are opened by the switch alone, while 4 to 6 also need assist.enabled to be
    // opened. The target stats follow the PvP tool and not this switch; the PvP teams go with the
    // switch even when they are wanted. Switching off destroys 0 to 6, but switching on without
    // assist.enabled leaves an open 4 to 6 in place and just hides it.
    const Case cases[] = {
        {"off: only the target stats stay", false, true, true, true, true, {"combatAssistTargetStats"}, {}},
        {"off, PvP tool off: nothing", false, true, false, true, true, {}, {}},
        {"on without assist.enabled: 0-3 opened, 4-6 only hidden",
         true, false, false, false, false,
         {"combatAssistCd", "combatAssistBuff", "combatAssistDebuff", "combatAssistTargetBuff"}, {}},
        {"on without assist.enabled, 4-6 open: kept but hidden",
         true, false, false, false, true,
         {"combatAssistCd", "combatAssistBuff", "combatAssistDebuff", "combatAssistTargetBuff",
          "combatAssistTargetCd", "combatAssistBossCast", "combatAssistAllyCd"},
         {"combatAssistTargetCd", "combatAssistBossCast", "combatAssistAllyCd"}},
        {"on with assist.enabled: 0-6",
         true, true, false, false, false,
         {"combatAssistCd", "combatAssistBuff", "combatAssistDebuff", "combatAssistTargetBuff",
          "combatAssistTargetCd", "combatAssistBossCast", "combatAssistAllyCd"}, {}},
        {"PvP teams wanted outside the PvP target mode: hidden", true, true, true, true, false, all_but_9,
         {"combatAssistPvpTeams"}},
    };
    for (const auto& c : cases) {
        host_.windows.clear();
        host_.open("main", 0x10);
        set("assist.enabled", c.assist_setting ? "true" : "false");
        pvp_ok_ = c.pvp_ok;
        if (c.open_before) {
            for (size_t i = 0; i <= kPvpTeamsPanel; ++i) show_panel(i, 0x100 + i);
        }
        // nullopt for the target stats means leave that setting as it is, which the check after
        // the loop confirms: assist.targetStats is still not stored. The PvP teams value is given
        // and is therefore written.
        apply_combat_assist_overlay(hooks(), c.enabled, std::nullopt, c.pvp_teams);
        host_.run_posted();
        std::set<std::string> opened;
        std::set<std::string> hidden;
        for (const auto& [label, window] : host_.windows) {
            if (label == "main") continue;
            opened.insert(label);
            if (!window.shown) hidden.insert(label);
        }
        EXPECT_EQ(opened, c.open_after) << c.what;
        // Without the game every shown panel is hidden too: compare the
        // ones the case names only.
        for (const auto& label : c.hidden_after) EXPECT_TRUE(hidden.contains(label)) << c.what << " " << label;
        EXPECT_EQ(get("assist.pvpTeams"), c.pvp_teams ? "true" : "false") << c.what;
    }
    EXPECT_FALSE(get("assist.targetStats"));
}

TEST_F(AssistPanels, PanelsShowOnlyWithTheGameAndAPanelOpenButGatedIsLeftAlone) {
    set("assist.enabled", "true");
    apply_combat_assist_overlay(hooks(), true, true, false);
    host_.run_posted();
    EXPECT_EQ(get("assist.targetStats"), "true");
    // Nothing reported by its page yet: an empty panel is not shown.
    EXPECT_FALSE(host_.windows.find("combatAssistCd")->second.shown);
    content_.insert("cooldown");
    apply_combat_assist_overlay(hooks(), true, std::nullopt, std::nullopt);
    host_.run_posted();
    EXPECT_TRUE(host_.windows.find("combatAssistCd")->second.shown);
    EXPECT_FALSE(host_.windows.find("combatAssistBuff")->second.shown);
    EXPECT_NE(std::find(fitted_.begin(), fitted_.end(), "combatAssistCd"), fitted_.end());

    game_front_ = false;
    apply_combat_assist_overlay(hooks(), true, std::nullopt, std::nullopt);
    host_.run_posted();
    EXPECT_FALSE(host_.windows.find("combatAssistCd")->second.shown);
    // The meter in front counts as in front.
    host_.windows.find("main")->second.state.focused = true;
    apply_combat_assist_overlay(hooks(), true, std::nullopt, std::nullopt);
    host_.run_posted();
    EXPECT_TRUE(host_.windows.find("combatAssistCd")->second.shown);

    // Gate closed later: wanted, so neither destroyed nor shown.
    host_.windows.find("main")->second.state.focused = false;
    // The game is behind and the meter not focused, a state in which an earlier call hid this
    // panel. That it is still shown afterwards proves that the call passed over it because of the
    // closed gate.
    closed_.insert("playerAssist");
    apply_combat_assist_overlay(hooks(), true, std::nullopt, std::nullopt);
    host_.run_posted();
    EXPECT_TRUE(open("combatAssistCd"));
    EXPECT_TRUE(host_.windows.find("combatAssistCd")->second.shown);
}

TEST_F(AssistPanels, SizeReportsClampTheWindowAndDecideClickThrough) {
    show_panel(0, 0x100).passes = true;
    // Width is held between 24 and 2000, height between 16 and 1200: 10 x 5000 becomes 24 x 1200
    // and 5000 x 1 becomes 2000 x 16. The report also stores whether the page has content, and
    // click-through follows from that together with the lock.
    set_combat_assist_size(hooks(), "cooldown", 10, 5000, true);
    auto& window = host_.windows.find("combatAssistCd")->second;
    EXPECT_EQ(window.state.inner_size, (platform::PhysicalSize{24, 1200}));
    EXPECT_TRUE(content_.contains("cooldown"));
    EXPECT_FALSE(passes("combatAssistCd"));
    EXPECT_EQ(fitted_, std::vector<std::string>{"combatAssistCd"});
    set_combat_assist_size(hooks(), "cooldown", 5000, 1, false);
    EXPECT_EQ(window.state.inner_size, (platform::PhysicalSize{2000, 16}));
    EXPECT_TRUE(passes("combatAssistCd"));

    // Locked with content: still click-through.
    set("assist.locked", "true");
    set_combat_assist_size(hooks(), "cooldown", 300, 80, true);
    EXPECT_TRUE(passes("combatAssistCd"));

    // Unknown kinds and closed windows change nothing.
    set_combat_assist_size(hooks(), "nope", 10, 10, true);
    // The buff window is closed, so its content is not noted; otherwise the panel would count as
    // filled before its page exists.
    set_combat_assist_size(hooks(), "buff", 10, 10, true);
    EXPECT_EQ(content_, std::set<std::string>{"cooldown"});
}

TEST_F(AssistPanels, ADragIsRecordedOnlyForAnUnlockedVisiblePanelWithTheGame) {
    show_panel(0, 0x100);
    set("assist.locked", "true");
    // The attempts up to the last check for an empty drags_ each fail one condition: the lock, the
    // missing game, an unknown kind, a panel that is not open. The attempt that meets them records
    // now_, from which the watcher works out the age of the drag.
    combat_assist_start_drag(hooks(), "cooldown");
    EXPECT_TRUE(drags_.empty());
    set("assist.locked", "false");
    game_.reset();
    combat_assist_start_drag(hooks(), "cooldown");
    EXPECT_TRUE(drags_.empty());
    game_ = platform::WindowRect{0, 0, 1600, 900};
    combat_assist_start_drag(hooks(), "nope");
    combat_assist_start_drag(hooks(), "buff");
    EXPECT_TRUE(drags_.empty());
    combat_assist_start_drag(hooks(), "cooldown");
    ASSERT_EQ(drags_.size(), 1u);
    EXPECT_EQ(drags_.begin()->second, now_);
    // The target-stats panel follows the PvP tool's lock.
    show_panel(kTargetStatsPanel, 0x107);
    set("tools.pvp.locked", "true");
    // assist.locked is false at this point, so the refusal comes from tools.pvp.locked alone.
    combat_assist_start_drag(hooks(), "targetStats");
    EXPECT_FALSE(drags_.contains("targetStats"));
}

TEST_F(AssistPanels, ResetForgetsEveryPlaceAndStoresTheDefaultOfOpenPanels) {
    // Places are stored under the kind, while windows go by label: index 2 is "target" in the
    // settings and "combatAssistDebuff" as a window.
    for (const auto& panel : kAssistPanels) {
        set("assist.window." + std::string(panel.kind) + ".x", "5");
        set("assist.window." + std::string(panel.kind) + ".y", "6");
    }
    show_panel(2, 0x102);
    reset_combat_assist_positions(hooks());
    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        const std::string kind(kAssistPanels[i].kind);
        // Panel 2 is open and gets a new default at once, 512 + 2 * 84 = 680, while closed panels
        // just lose their entry and take a default when next made. The other two skipped here have
        // calls of their own for that.
        if (i == 2 || i == kTargetStatsPanel || i == kNotifyPanel) continue;
        EXPECT_FALSE(get("assist.window." + kind + ".x")) << kind;
        EXPECT_FALSE(get("assist.window." + kind + ".y")) << kind;
    }
    EXPECT_EQ(get("assist.window.target.x"), "100");
    EXPECT_EQ(get("assist.window.target.y"), "680");
    EXPECT_EQ(host_.moves.back(), (std::pair<std::string, platform::PhysicalPoint>{"combatAssistDebuff", {100, 680}}));
    // Neither the target stats nor the notifications are reset here.
    EXPECT_EQ(get("assist.window.targetStats.x"), "5");
    EXPECT_EQ(get("assist.window.notify.x"), "5");
    reset_notify_position(hooks());
    EXPECT_FALSE(get("assist.window.notify.x"));
}

TEST_F(AssistPanels, UnlockingFocusesTheMeterAndPanelsWithContentTakeClicks) {
    logging::LogCapture log;
    for (size_t i = 0; i < kAssistPanels.size(); ++i) show_panel(i, 0x100 + i).passes = true;
    // The four kinds with content answer to three locks: assist.locked for the cooldowns and PvP
    // teams, the PvP tool's for the target stats, notify.locked for the notifications. This unlock
    // must therefore free just the first two.
    content_ = {"cooldown", "pvpTeams", "targetStats", "notify"};
    set_combat_assist_lock(hooks(), false);
    EXPECT_EQ(host_.presented, std::vector<std::string>{"main"});
    EXPECT_EQ(get("assist.locked"), "false");
    EXPECT_FALSE(passes("combatAssistCd"));
    EXPECT_FALSE(passes("combatAssistPvpTeams"));
    EXPECT_TRUE(passes("combatAssistBuff"));
    EXPECT_TRUE(passes("combatAssistTargetStats"));  // its own lock
    EXPECT_TRUE(passes("combatAssistNotify"));
    EXPECT_EQ(log.matching("[ASSIST_LOCK] locked=false").size(), 1u);

    set_combat_assist_lock(hooks(), true);
    EXPECT_TRUE(passes("combatAssistCd"));
    // Still the one from the unlock: locking does not bring the meter forward.
    EXPECT_EQ(host_.presented.size(), 1u);

    // Without the game the meter is not focused.
    game_.reset();
    set_combat_assist_lock(hooks(), false);
    EXPECT_EQ(host_.presented.size(), 1u);

    // The notify panel: its own lock, content decides too.
    set_notify_lock(hooks(), false);
    EXPECT_FALSE(passes("combatAssistNotify"));
    content_.erase("notify");
    set_notify_lock(hooks(), false);
    EXPECT_TRUE(passes("combatAssistNotify"));
    EXPECT_EQ(get("notify.locked"), "false");
}

TEST_F(AssistPanels, TheNotifySwitchAndTheTargetStatsPlace) {
    set_notify_overlay(hooks(), false);
    // Switching off with no window open must not ask the host to destroy one.
    EXPECT_TRUE(host_.destroyed.empty());
    set_notify_overlay(hooks(), true);
    EXPECT_TRUE(open("combatAssistNotify"));
    set_notify_overlay(hooks(), false);
    EXPECT_FALSE(open("combatAssistNotify"));
    closed_.insert("notifications");
    set_notify_overlay(hooks(), true);
    EXPECT_FALSE(open("combatAssistNotify"));

    set("assist.window.targetStats.x", "7");
    set("assist.window.targetStats.y", "7");
    // Without the PvP tool this changes nothing. With it the stored 7, 7 is thrown away and the
    // default computed anew: below the meter index 7 would start at 512 + 7 * 84 = 1100, off the
    // 1080 px monitor, so it goes to y 8 and x 100 + 7 * 36 = 352. The same call unlocks the tool,
    // without which a drag of this panel would be refused.
    place_target_stats(hooks());
    EXPECT_FALSE(open("combatAssistTargetStats"));
    EXPECT_EQ(pvp_unlocks_, 0);
    pvp_ok_ = true;
    place_target_stats(hooks());
    EXPECT_TRUE(open("combatAssistTargetStats"));
    // Index 7 has no room below the meter: top of the monitor, cascaded.
    EXPECT_EQ(get("assist.window.targetStats.x"), "352");
    EXPECT_EQ(get("assist.window.targetStats.y"), "8");
    EXPECT_EQ(pvp_unlocks_, 1);
    EXPECT_EQ(host_.presented, std::vector<std::string>{"main"});
}

// --- Toasts ---

TEST(NotifyToastList, CapsIdsExpiryAndTexts) {
    NotifyToasts toasts;
    const int64_t t0 = 1'700'000'000'000;
    // Seventeen toasts against a limit of 16: the oldest, id 1 with text t0, is dropped, and the
    // others keep their ids.
    for (int i = 0; i < 17; ++i) toasts.push("t" + std::to_string(i), "warn", 60000, t0);
    auto live = toasts.live(t0);
    ASSERT_EQ(live.size(), 16u);
    EXPECT_EQ(live.front().id, 2u);
    EXPECT_EQ(live.back().id, 17u);
    EXPECT_EQ(live.front().text, "t1");

    NotifyToasts timed;
    struct Ttl {
        std::optional<int64_t> given;
        int64_t stored;
    };
    // Times are held between 1000 and 60000 ms, and no time given means 5000; 0 and negative
    // values therefore become the minimum and do not mean forever.
    const Ttl ttls[] = {{0, 1000}, {std::nullopt, 5000}, {90000, 60000}, {-5, 1000}, {2500, 2500}};
    for (const auto& ttl : ttls) timed.push("x", "", ttl.given, t0);
    live = timed.live(t0);
    ASSERT_EQ(live.size(), 5u);
    for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i].ttl_ms, ttls[i].stored) << i;
    EXPECT_EQ(live[0].tone, "info");
    // 1000 ms display + 2 s: gone at 3000, the 5000 ms one at 7000.
    EXPECT_EQ(timed.live(t0 + 2999).size(), 5u);
    // The two 1000 ms toasts end at 3000, the 2500 ms one at 4500 and the 5000 ms one at 7000,
    // which leaves the 60000 ms one. The end time itself already counts as expired.
    EXPECT_EQ(timed.live(t0 + 3000).size(), 3u);
    EXPECT_EQ(timed.live(t0 + 6999).size(), 2u);
    EXPECT_EQ(timed.live(t0 + 7000).size(), 1u);
    // Ids go on after expiry.
    timed.push("y", "ok", std::nullopt, t0 + 7000);
    EXPECT_EQ(timed.live(t0 + 7000).back().id, 6u);
    EXPECT_EQ(timed.live(t0 + 7000).back().tone, "ok");
}

TEST(NotifyToastList, TextsAreCutAtScalarValuesAndWrittenAsJson) {
    NotifyToasts toasts;
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // é, two bytes
    toasts.push(long_text, "", std::nullopt, 1000);
    // The limit is 200 Unicode scalar values, not bytes: 250 times é is cut to 200, which is 400
    // bytes. Here the emoji is the 200th, so its four bytes stay whole and just zz goes; a cut by
    // bytes could split it and leave invalid UTF-8.
    std::string mixed = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "zz";  // a 4-byte emoji at 200
    toasts.push(mixed, "", std::nullopt, 1000);
    auto live = toasts.live(1000);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].text.size(), 400u);
    EXPECT_EQ(live[1].text, std::string(199, 'a') + "\xF0\x9F\x98\x80");

    NotifyToasts one;
    one.push("say \"hi\" <b>", "", std::nullopt, 42);
    // Quotes are escaped for JSON while the angle brackets pass through unchanged: the result is
    // JSON, not HTML.
    EXPECT_EQ(notify_toasts_json(one.live(42)),
              R"([{"id":1,"text":"say \"hi\" <b>","tone":"info","ttlMs":5000,"atMs":42}])");
    EXPECT_EQ(notify_toasts_json({}), "[]");
}

// --- Watcher ---

TEST_F(AssistPanels, AReleasedDragIsStoredClampedIntoTheGame) {
    logging::LogCapture log;
    struct Case {
        const char* what;
        platform::WindowRect game;
        platform::PhysicalPoint at;
        platform::PhysicalSize size;
        platform::PhysicalPoint stored;
    };
    // The place is held so that the panel lies inside the game rectangle: from 1500, 880 the
    // largest allowed are 1600 - 320 = 1280 and 900 - 72 = 828. Where the panel is larger than the
    // game, the left and top edges win, giving 100, 50. The same sums hold for a game with a
    // negative origin.
    const Case cases[] = {
        {"inside", {0, 0, 1600, 900}, {200, 300}, {320, 72}, {200, 300}},
        {"partly outside right and bottom", {0, 0, 1600, 900}, {1500, 880}, {320, 72}, {1280, 828}},
        {"wider and taller than the game", {100, 50, 300, 60}, {250, 90}, {320, 72}, {100, 50}},
        {"game left of the primary monitor", {-1920, -200, 1920, 1080}, {-1800, -150}, {320, 72}, {-1800, -150}},
        {"left of the game on that monitor", {-1920, -200, 1920, 1080}, {-2500, -900}, {320, 72}, {-1920, -200}},
    };
    for (const auto& c : cases) {
        game_ = c.game;
        auto& window = show_panel(1, 0x101);
        window.state.outer_position = c.at;
        window.state.outer_size = c.size;
        // The entry is two seconds old and the button is up, so the watcher takes the drag as
        // finished and stores where the window stands now.
        drags_["buff"] = now_ - 2s;
        fitted_.clear();
        assist_watcher_cycle(hooks());
        EXPECT_EQ(get("assist.window.buff.x"), std::to_string(c.stored.x)) << c.what;
        EXPECT_EQ(get("assist.window.buff.y"), std::to_string(c.stored.y)) << c.what;
        EXPECT_TRUE(drags_.empty()) << c.what;
        EXPECT_EQ(fitted_, std::vector<std::string>{"combatAssistBuff"}) << c.what;
    }
    EXPECT_EQ(log.matching("[ASSIST_POSITION] panel=buff source=manual_drag preferred=(-1920, -200)").size(), 1u);
}

TEST_F(AssistPanels, TheWatcherKeepsDragsWhileHeldAndDropsThemWithoutRecording) {
    auto& window = show_panel(1, 0x101);
    window.state.outer_position = {10, 10};
    // Held: pending stays; 120 s old: dropped unrecorded.
    button_down_ = true;
    // The limit includes 120 s itself and applies even while the button is down, so a release that
    // goes unnoticed cannot leave an entry behind for good.
    drags_["buff"] = now_ - 119s;
    drags_["cooldown"] = now_ - 120s;
    drags_["target"] = now_ + 5s;  // later than now: age 0
    assist_watcher_cycle(hooks());
    EXPECT_EQ(drags_.size(), 2u);
    EXPECT_FALSE(drags_.contains("cooldown"));
    EXPECT_FALSE(get("assist.window.buff.x"));

    // Released without the game: removed, nothing written, no fit.
    button_down_ = false;
    game_.reset();
    assist_watcher_cycle(hooks());
    EXPECT_TRUE(drags_.empty());
    EXPECT_FALSE(get("assist.window.buff.x"));
    EXPECT_TRUE(fitted_.empty());

    // Hidden or minimised: removed, not recorded, but fitted.
    game_ = platform::WindowRect{0, 0, 1600, 900};
    window.state.visible = false;
    drags_["buff"] = now_;
    assist_watcher_cycle(hooks());
    window.state.visible = true;
    window.state.minimised = true;
    drags_["buff"] = now_;
    assist_watcher_cycle(hooks());
    EXPECT_TRUE(drags_.empty());
    EXPECT_FALSE(get("assist.window.buff.x"));
    EXPECT_EQ(fitted_.size(), 2u);
}

TEST_F(AssistPanels, AClosedWatcherGateDoesNothingAndMinimalPvpOpensIt) {
    closed_ = {"assist", "notifications", "pvp"};
    show_panel(0, 0x100).passes = false;
    // At 200 s this entry is past its limit, and the empty panel takes clicks, so a working cycle
    // has two things to correct. That neither happens shows that the closed gate comes before that
    // work; once the two settings open it, the same call does both.
    drags_["cooldown"] = now_ - 200s;
    assist_watcher_cycle(hooks());
    EXPECT_EQ(drags_.size(), 1u);
    EXPECT_EQ(host_.pending(), 0u);

    set("tools.pvp.enabled", "true");
    set("vavUzuve.minimalMode", "true");
    assist_watcher_cycle(hooks());
    EXPECT_TRUE(drags_.empty());
    EXPECT_TRUE(passes("combatAssistCd"));
}

// The tracker slows down while a cycle has nothing to look after, and waits
// for a panel window to be made while there is none and no drag.
TEST_F(AssistPanels, TheWatcherSaysWhetherItHadAnythingToLookAfter) {
    int wakes = 0;
    // The waker outlives this call and captures a local by reference, so it has to be cleared
    // before the test ends, as the last line does.
    set_assist_watcher_waker([&wakes] { ++wakes; });
    EXPECT_FALSE(assist_watcher_cycle(hooks())) << "no panel, no drag";
    EXPECT_FALSE(assist_watcher_has_work(hooks()));
    drags_["buff"] = now_;
    button_down_ = true;
    EXPECT_TRUE(assist_watcher_cycle(hooks())) << "a drag pending";
    EXPECT_TRUE(assist_watcher_has_work(hooks()));
    button_down_ = false;
    assist_watcher_cycle(hooks());
    ASSERT_TRUE(drags_.empty());
    EXPECT_FALSE(assist_watcher_cycle(hooks())) << "the drag recorded";
    EXPECT_EQ(wakes, 0);
    ASSERT_TRUE(ensure_assist_window(hooks(), 0));
    EXPECT_EQ(wakes, 1) << "a panel window made";
    EXPECT_TRUE(assist_watcher_cycle(hooks())) << "a panel open";
    closed_ = {"assist", "notifications", "pvp"};
    // The two answers differ on purpose: the cycle did nothing behind the closed gate, but a panel
    // window is still open, so there may be work again without a new window being made.
    EXPECT_FALSE(assist_watcher_cycle(hooks())) << "the gate closed";
    EXPECT_TRUE(assist_watcher_has_work(hooks())) << "the gate may open again";
    set_assist_watcher_waker(nullptr);
}

TEST_F(AssistPanels, TheWatcherKeepsClickThroughByEachPanelsOwnLock) {
    // Click-through starts on for each panel, so an expected false below is a switch the cycle
    // made.
    for (size_t i = 0; i < kAssistPanels.size(); ++i) show_panel(i, 0x100 + i).passes = true;
    content_ = {"cooldown", "targetStats", "notify", "pvpTeams"};
    set("assist.locked", "true");
    set("notify.locked", "false");
    set("tools.pvp.locked", "false");
    assist_watcher_cycle(hooks());
    EXPECT_TRUE(passes("combatAssistCd"));
    EXPECT_TRUE(passes("combatAssistPvpTeams"));
    EXPECT_FALSE(passes("combatAssistTargetStats"));
    EXPECT_FALSE(passes("combatAssistNotify"));
    EXPECT_TRUE(passes("combatAssistBuff"));

    set("assist.locked", "false");
    set("notify.locked", "true");
    set("tools.pvp.locked", "true");
    // With the three locks turned round, the four panels with content swap their answers, while
    // the buff panel stays click-through both times: without content the lock does not matter.
    assist_watcher_cycle(hooks());
    EXPECT_FALSE(passes("combatAssistCd"));
    EXPECT_FALSE(passes("combatAssistPvpTeams"));
    EXPECT_TRUE(passes("combatAssistTargetStats"));
    EXPECT_TRUE(passes("combatAssistNotify"));
    EXPECT_TRUE(passes("combatAssistBuff"));  // no content
    // Nothing differs now: nothing is posted.
    assist_watcher_cycle(hooks());
    EXPECT_EQ(host_.pending(), 0u);
}

}  // namespace
}  // namespace overlay
