// Tool windows on a fake host: the kinds table, creation (gate, stored
// sizes, party reset, placement, dock size), the show rules and the
// window-event handler.
#include "overlay/tool_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "common/folder_lock.h"
#include "config/settings.h"
#include "fake_window_host.h"
#include "overlay/tool_kinds.h"
#include "overlay/window_layout.h"

namespace overlay {
namespace {

using testing::FakeWindowHost;

// Fixture for the tool windows. The fields below stand for the desktop: the game's rectangle, the
// monitors, the foreground and the mouse button. A test sets them, calls into the code through
// hooks(), and reads host_, which records the windows created and the moves asked for. Showing and
// hiding are queued, so host_.run_posted() must run before visibility is checked.
class ToolWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // Open and ready kinds, payloads and pending geometry are kept outside the fixture, so
        // they are reset on both sides of each test.
        reset_overlay_locks_for_tests();
        reset_tool_windows_for_tests();
        folder_ = std::filesystem::temp_directory_path() /
                  ("tool_windows_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
    }
    void TearDown() override {
        reset_overlay_locks_for_tests();
        reset_tool_windows_for_tests();
        // The settings worker may still be writing a kept change.
        settings_.reset();
        std::filesystem::remove_all(folder_);
    }

    // The hooks carry the host and the store twice, once for the tools and once inside locks; both
    // must name the same objects, or places noted through one would not be found through the
    // other. The lambdas read the fields when called, so later changes to a field are seen.
    ToolHooks hooks() {
        ToolHooks made{.host = host_, .settings = settings_.get(), .locks = LockHooks{.host = host_}};
        made.locks.settings = settings_.get();
        made.kind_allowed = [this](std::string_view kind) { return kind != disallowed_; };
        made.game_rect = [this] { return game_; };
        made.monitors = [this] { return monitors_; };
        made.game_or_own_foreground = [this] { return foreground_; };
        made.left_button_held = [this] { return button_down_; };
        made.minimal_mode = [this] { return minimal_; };
        return made;
    }
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(settings_->set_setting(key, value)); }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    FakeWindowHost host_;
    // Names the one kind that the performance gate refuses; "none" is no kind, so by default the
    // gate lets everything through.
    std::string disallowed_ = "none";
    // Empty while the game has no window.
    std::optional<platform::WindowRect> game_;
    std::vector<platform::WindowRect> monitors_;
    std::optional<bool> foreground_ = true;  // empty: no window in front
    bool button_down_ = false;
    bool minimal_ = false;
};

TEST_F(ToolWindows, LabelsOverlayKindsAndPagesFollowTheTable) {
    EXPECT_EQ(*tool_window_label("miniChecklist"), "tool_miniChecklist");
    // Kinds are matched exactly: a capital, a lower-case c in "minichecklist" or a space at the
    // end makes the text unknown, and so does the label "tool_dock", which is what a kind is
    // turned into, not a kind.
    for (const char* text : {"Bosses", "minichecklist", "tool_dock", "", "dock "}) {
        EXPECT_EQ(tool_window_label(text).error(), "Unknown tool window") << text;
        EXPECT_FALSE(is_overlay_tool_kind(text)) << text;
    }
    int overlays = 0;
    for (auto kind : kToolKinds) overlays += is_overlay_tool_kind(kind);
    // Adding a kind to the overlays, or taking one away, changes this count. "bosses" is not among
    // the six, although its window is also kept above and transparent.
    EXPECT_EQ(overlays, 6);
    EXPECT_TRUE(is_overlay_tool_kind("dock"));
    EXPECT_FALSE(is_overlay_tool_kind("bosses"));
    // "replay" has a page of its own; "bosses" shares index.html and is told apart by the query.
    EXPECT_EQ(tool_window_page("replay"), "replay.html");
    EXPECT_EQ(tool_window_page("bosses"), "index.html?tool=bosses");
}

TEST_F(ToolWindows, CreatesHiddenWithTheKindsAttributesOnce) {
    auto label = ensure_tool_window(hooks(), "bosses");
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "tool_bosses");
    ASSERT_EQ(host_.created.size(), 1u);
    const auto& spec = host_.created[0];
    EXPECT_EQ(spec.title, "movrix DPS \u2014 World bosses");
    EXPECT_EQ(spec.page, "index.html?tool=bosses");
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(760, 640));
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(280, 200));
    EXPECT_TRUE(spec.hidden);
    EXPECT_FALSE(spec.focus_on_map);
    EXPECT_FALSE(spec.decorated);
    EXPECT_TRUE(spec.keep_above);
    EXPECT_TRUE(spec.transparent);
    EXPECT_FALSE(spec.skip_taskbar);
    // A second request for the same kind succeeds with the window already there; the count of
    // created windows stays at 1.
    EXPECT_TRUE(ensure_tool_window(hooks(), "bosses"));
    EXPECT_EQ(host_.created.size(), 1u);

    // Transparency and the taskbar entry are set per kind: "bosses" is transparent but keeps its
    // entry, "history" is opaque, and "cubes" leaves the taskbar.
    ASSERT_TRUE(ensure_tool_window(hooks(), "history"));
    EXPECT_FALSE(host_.created[1].transparent);
    ASSERT_TRUE(ensure_tool_window(hooks(), "cubes"));
    EXPECT_TRUE(host_.created[2].skip_taskbar);
}

TEST_F(ToolWindows, GateComesFirstAndUnknownKindsFail) {
    disallowed_ = "bosses";
    EXPECT_EQ(ensure_tool_window(hooks(), "bosses").error(), "Disabled in performance settings");
    // The gate compares with "bosses" exactly and lets "Bosses" through, so this error comes from
    // the table of kinds. The host's own error text, below, reaches the caller unchanged.
    EXPECT_EQ(ensure_tool_window(hooks(), "Bosses").error(), "Unknown tool window");
    host_.create_fails = "cannot open display";
    EXPECT_EQ(ensure_tool_window(hooks(), "pvp").error(), "cannot open display");
    EXPECT_TRUE(host_.created.empty());
}

TEST_F(ToolWindows, StoredSizesAreTakenOnlyBetween40And2400) {
    struct Case {
        const char* width;
        const char* height;
        int want_width;
        int want_height;
    };
    // The bounds themselves are accepted, 40 and 2400, and the sides are judged apart: "500" with
    // "abc" gives 500 and the default height 740. A value past a bound is not pulled to it: 39.9
    // and 2400.5 give 760 x 740. A fraction inside the bounds is rounded, 333.5 to 334, and an
    // empty text counts as no value.
    const Case cases[] = {
        {"40", "2400", 40, 2400}, {"39.9", "2400.5", 760, 740}, {"nan", "inf", 760, 740},
        {"500", "abc", 500, 740}, {"333.5", "", 334, 740},
    };
    for (const auto& c : cases) {
        set("tools.settings.width", c.width);
        set("tools.settings.height", c.height);
        // With the old window still there, ensure_tool_window() would return it and create
        // nothing, and the new sizes would go untested.
        host_.windows.clear();
        host_.created.clear();
        ASSERT_TRUE(ensure_tool_window(hooks(), "settings"));
        EXPECT_EQ(std::pair(host_.created[0].width, host_.created[0].height), std::pair(c.want_width, c.want_height))
            << c.width << " x " << c.height;
    }
}

TEST_F(ToolWindows, PartyResetOnlyForTheExactOldPair) {
    set("tools.party.width", "510");
    set("tools.party.height", "470.0");
    ASSERT_TRUE(ensure_tool_window(hooks(), "party"));
    // "470.0" matches although it is not spelled "470", so the pair is compared as numbers. The
    // new size is written to the store and not merely used for this window.
    EXPECT_EQ(settings_->get_setting("tools.party.width"), "360");
    EXPECT_EQ(settings_->get_setting("tools.party.height"), "300");

    host_.windows.clear();
    set("tools.party.width", "510");
    set("tools.party.height", "471");
    ASSERT_TRUE(ensure_tool_window(hooks(), "party"));
    // One side differs, 471 instead of 470, so the player's own size is left alone, in the store
    // and in the window.
    EXPECT_EQ(settings_->get_setting("tools.party.width"), "510");
    EXPECT_EQ(host_.created.back().width, 510);
}

TEST_F(ToolWindows, PlacementBesideTheGameClampedToTheMonitor) {
    // No game window: the shell's place, the stored position unused.
    set("tools.cubes.x", "100");
    // Nothing is known to place the tool against: no game, no monitors, no meter window, and half
    // a stored position. So no move is asked for.
    ASSERT_TRUE(ensure_tool_window(hooks(), "cubes"));
    EXPECT_TRUE(host_.moves.empty());

    game_ = platform::WindowRect{100, 50, 1600, 900};
    monitors_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* kind;
        const char* x;
        const char* y;
        platform::PhysicalPoint want;
    };
    // Defaults count from the game at 100,50: 100 + 90 = 190 and 50 + 80 = 130, or 100 + 12 = 112
    // for the dock. Clamping takes the window's size off the far edge: on the second monitor 1920
    // + 1280 - 420 = 2780 and 1024 - 520 = 504; for "cubes" 1920 - 310 = 1610 and 1080 - 240 =
    // 840. A point on no monitor is clamped to the game's area, so y -20 becomes 50. An axis that
    // cannot be read takes its own default, as in "1500" with an empty y.
    const Case cases[] = {
        {"pvp", "", "", {190, 130}},                // default: game + 90, + 80
        {"dock", "", "", {112, 130}},               // dock: game + 12
        {"pvp", "3000", "900", {2780, 504}},        // second monitor, clamped by 420 x 520
        {"pvp", "+1000", "-20", {1000, 50}},        // outside every monitor: the game's area
        {"pvp", "2147483648", "12x", {190, 130}},   // not a 32-bit integer: defaults
        {"cubes", "1900", "1070", {1610, 840}},     // clamped by the kind's default 310 x 240
        {"bosses", "", "", {190, 130}},             // bosses, 760 x 640 on one 1920 x 1080 monitor
        {"bosses", "1500", "", {1160, 130}},
        {"bosses", "-5000", "", {100, 130}},        // on no monitor: the game's client area
        {"bosses", "abc", "abc", {190, 130}},
    };
    for (const auto& c : cases) {
        set(std::string("tools.") + c.kind + ".x", c.x);
        set(std::string("tools.") + c.kind + ".y", c.y);
        // Each case starts with no windows, so the place depends on the stored text alone and not
        // on a tool left from the case before.
        host_.windows.clear();
        host_.moves.clear();
        ASSERT_TRUE(ensure_tool_window(hooks(), c.kind));
        ASSERT_EQ(host_.moves.size(), 1u) << c.kind << " " << c.x;
        EXPECT_EQ(host_.moves[0].second, c.want) << c.kind << " " << c.x << "," << c.y;
    }
}

TEST_F(ToolWindows, AToolWithoutAStoredPlaceOpensBesideTheMeterAndTheDock) {
    game_ = platform::WindowRect{0, 0, 1920, 1080};
    monitors_ = {{0, 0, 1920, 1080}};
    // Opens a window at a given outer rectangle, which is what placement has to steer clear of.
    auto put = [&](const std::string& label, platform::WindowRect rect) {
        auto& window = host_.open(label);
        window.state.outer_position = {rect.x, rect.y};
        window.state.outer_size = {rect.width, rect.height};
    };
    put("main", {66, 80, 400, 300});
    put("tool_dock", {12, 80, 42, 466});
    // Opens a tool and then does by hand what a window system would: the fake records the move,
    // and the test copies place, size and visibility into the window's state. Without that the
    // next tool would not see this one as taking up room. EXPECT is used since a fatal ASSERT
    // cannot stand in a function that returns a value.
    auto opened = [&](const char* kind) {
        host_.moves.clear();
        EXPECT_TRUE(ensure_tool_window(hooks(), kind));
        EXPECT_EQ(host_.moves.size(), 1u) << kind;
        auto& window = host_.windows[std::string("tool_") + kind];
        const auto place = host_.moves.empty() ? platform::PhysicalPoint{} : host_.moves[0].second;
        window.state.outer_position = place;
        window.state.outer_size = window.state.inner_size;
        window.state.visible = true;
        return platform::WindowRect{place.x, place.y, window.state.inner_size.width, window.state.inner_size.height};
    };
    const platform::WindowRect meter{66, 80, 400, 300};
    const platform::WindowRect dock{12, 80, 42, 466};
    // The first goes right of the meter; the next where there is room; the
    // big ones cascade over the tools but never over the meter or the dock.
    const auto bosses = opened("bosses");
    // The meter ends at 66 + 400 = 466; with a gap of 8 the tool starts at 474, level with the
    // meter's top at 80. Its far edge, 474 + 760 = 1234, is well inside the monitor.
    EXPECT_EQ(bosses, (platform::WindowRect{474, 80, 760, 640}));
    std::vector<platform::WindowRect> shown{bosses};
    for (const char* kind : {"cubes", "history", "details", "replay", "settings"}) {
        const auto rect = opened(kind);
        EXPECT_FALSE(rects_overlap(rect, meter)) << kind;
        EXPECT_FALSE(rects_overlap(rect, dock)) << kind;
        // The width is unsigned: added to a 32-bit x it would turn the sum unsigned, and a
        // negative x would wrap. Widening to 64 bits first keeps the comparison honest for such
        // places.
        EXPECT_LE(rect.x + static_cast<int64_t>(rect.width), 1920) << kind;
        EXPECT_LE(rect.y + static_cast<int64_t>(rect.height), 1080) << kind;
        shown.push_back(rect);
    }
    // Cascaded, not stacked on one spot.
    EXPECT_FALSE(shown[3].x == shown[4].x && shown[3].y == shown[4].y);
    // A stored place is taken up again, with or without the game window;
    // one that would cover the meter or the dock, or that lies on no
    // monitor, moves to the nearest free place.
    struct Stored {
        const char* x;
        const char* y;
        bool game;
        std::optional<platform::PhysicalPoint> want;  // none: anywhere free
    };
    // The meter covers x 66 to 466 and y 80 to 380, and the dock ends at y 80 + 466 = 546. So
    // 20,600 is free, while 20,500 still meets the dock's foot. The free place 1500,700 is tried
    // with and without the game, since neither case may change it.
    const Stored stored[] = {
        {"1500", "700", true, platform::PhysicalPoint{1500, 700}},
        {"1500", "700", false, platform::PhysicalPoint{1500, 700}},
        {"20", "600", true, platform::PhysicalPoint{20, 600}},  // below the dock's foot
        {"100", "100", true, std::nullopt},                     // over the meter
        {"20", "500", true, std::nullopt},                      // over the dock's foot
        {"5000", "-3000", false, std::nullopt},                 // on no monitor
    };
    for (const auto& c : stored) {
        // Only "party" is taken away; the tools opened above stay and go on taking up room.
        host_.windows.erase("tool_party");
        game_ = c.game ? std::optional(platform::WindowRect{0, 0, 1920, 1080}) : std::nullopt;
        set("tools.party.x", c.x);
        set("tools.party.y", c.y);
        host_.moves.clear();
        ASSERT_TRUE(ensure_tool_window(hooks(), "party"));
        ASSERT_EQ(host_.moves.size(), 1u) << c.x << "," << c.y;
        const auto place = host_.moves[0].second;
        if (c.want) {
            EXPECT_EQ(place, *c.want) << c.x << "," << c.y << " game " << c.game;
        }
        const platform::WindowRect rect{place.x, place.y, 360, 300};
        EXPECT_TRUE(rects_overlap(rect, {0, 0, 1920, 1080}) && place.x >= 0 && place.y >= 0 &&
                    place.x + 360 <= 1920 && place.y + 300 <= 1080)
            << c.x << "," << c.y << " -> " << place.x << "," << place.y;
        EXPECT_FALSE(rects_overlap(rect, meter)) << c.x << "," << c.y;
        EXPECT_FALSE(rects_overlap(rect, dock)) << c.x << "," << c.y;
    }
    // Neither the game nor a stored place: beside the meter on its monitor,
    // not where the window manager would put it (over the meter at 0,0).
    host_.windows.erase("tool_party");
    // With the game gone and x emptied below, y still holds the last case's "-3000". One half of a
    // pair is not treated as a stored place.
    game_.reset();
    set("tools.party.x", "");
    host_.moves.clear();
    ASSERT_TRUE(ensure_tool_window(hooks(), "party"));
    ASSERT_EQ(host_.moves.size(), 1u);
    const platform::WindowRect alone{host_.moves[0].second.x, host_.moves[0].second.y, 360, 300};
    EXPECT_FALSE(rects_overlap(alone, meter));
    EXPECT_FALSE(rects_overlap(alone, dock));
}

// A stored place is taken up again as the player left it unless it would
// cover the meter, the dock, a desktop panel's reserved strip or the title
// line of another tool shown or about to show: then it moves the least
// distance that clears them, with or without the game window.
TEST_F(ToolWindows, AStoredPlaceCoveringWhatMustStayInSightMovesTheLeastDistance) {
    monitors_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    // Gives each window the same monitor and work area. The work area ends at 1040, 40 px short of
    // the monitor, which stands for the panel's strip. A window with shown false exists but is not
    // visible.
    auto put = [&](const std::string& label, platform::WindowRect rect, bool shown = true) {
        auto& window = host_.open(label);
        window.state.outer_position = {rect.x, rect.y};
        window.state.outer_size = {rect.width, rect.height};
        window.state.visible = shown;
        // A bottom panel reserves 40 px of the first monitor.
        window.state.monitor = platform::MonitorRect{0, 0, 1920, 1080};
        window.state.work_area = platform::MonitorRect{0, 0, 1920, 1040};
    };
    put("main", {66, 80, 400, 300});
    put("tool_dock", {12, 80, 42, 466});
    put("tool_history", {600, 100, 800, 660});
    // Switched on, made hidden before its page is ready: about to show.
    put("tool_activities", {1500, 100, 310, 200}, false);
    set("tools.activities.enabled", "true");
    struct Case {
        const char* why;
        const char* x;
        const char* y;
        platform::PhysicalPoint want;
    };
    // "party" is 360 x 300.
    const Case cases[] = {
        {"free", "1500", "700", {1500, 700}},
        {"over History's body only", "1000", "400", {1000, 400}},
        {"into the bottom panel", "1500", "800", {1500, 740}},
        {"over History's title line", "700", "90", {700, 140}},
        {"over the title line of a tool about to show", "1550", "120", {1550, 140}},
        {"over the meter", "300", "200", {474, 200}},
        {"over the dock's foot", "20", "500", {62, 500}},
        {"on the second monitor, free", "2000", "300", {2000, 300}},
    };
    for (bool with_game : {true, false}) {
        game_ = with_game ? std::optional(platform::WindowRect{0, 0, 1920, 1080}) : std::nullopt;
        // The moves, worked out: 1040 - 300 = 740 lifts the tool off the panel. Title lines are 32
        // high with a gap of 8, so one at y 100 is cleared at 140. Over the meter, going right to
        // 466 + 8 = 474 costs 174 px and going down to 388 costs 188, so right wins. At the dock's
        // foot, right to 54 + 8 = 62 costs 42 px and down to 554 costs 54. Covering History's
        // body, below its title line, is allowed.
        for (const auto& c : cases) {
            host_.windows.erase("tool_party");
            set("tools.party.x", c.x);
            set("tools.party.y", c.y);
            host_.moves.clear();
            ASSERT_TRUE(ensure_tool_window(hooks(), "party"));
            ASSERT_EQ(host_.moves.size(), 1u) << c.why;
            EXPECT_EQ(host_.moves[0].second, c.want)
                << c.why << (with_game ? "" : " (no game)") << ": at " << host_.moves[0].second.x << ","
                << host_.moves[0].second.y;
        }
    }
}

// Without the game window a tool with no stored place opens on the meter's
// monitor beside it, each beside the ones before, never at the window
// manager's 0,0 over the meter.
TEST_F(ToolWindows, WithoutTheGameToolsOpenBesideTheMeterOnItsMonitor) {
    struct Screen {
        const char* name;
        std::vector<platform::WindowRect> monitors;
        platform::WindowRect meter;
    };
    // On the first screen the meter itself lies at 0,0, where a window manager would put an
    // unplaced tool. On the second it stands on the right-hand monitor, and the tools must follow
    // it there.
    const Screen screens[] = {
        {"meter at the top left", {{0, 0, 1920, 1080}}, {0, 0, 500, 350}},
        {"meter on the second monitor", {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}, {2000, 100, 500, 350}},
    };
    for (const auto& screen : screens) {
        host_.windows.clear();
        // Forgets the kinds inserted as open for the screen before; they would otherwise still be
        // registered while their windows are gone.
        reset_tool_windows_for_tests();
        game_.reset();
        monitors_ = screen.monitors;
        auto& meter = host_.open("main");
        meter.state.outer_position = {screen.meter.x, screen.meter.y};
        meter.state.outer_size = {screen.meter.width, screen.meter.height};
        // In both screens the meter stands on the last monitor listed, so that is where the tools
        // are expected. A new screen must keep to this order.
        const auto& monitor = screen.monitors.back();
        std::vector<platform::WindowRect> shown;
        for (const char* kind : {"settings", "history", "details", "replay"}) {
            host_.moves.clear();
            ASSERT_TRUE(ensure_tool_window(hooks(), kind));
            // Marks the kind as open, as a tool the player opened would be, before its window is
            // made visible for the next round.
            insert_open_tool(kind);
            ASSERT_EQ(host_.moves.size(), 1u) << screen.name << " " << kind;
            auto& window = host_.windows[std::string("tool_") + kind];
            const auto place = host_.moves[0].second;
            window.state.outer_size = window.state.inner_size;
            window.state.visible = true;
            const platform::WindowRect rect{place.x, place.y, window.state.inner_size.width,
                                            window.state.inner_size.height};
            const std::string at = std::string(screen.name) + " " + kind + " at " + std::to_string(rect.x) + "," +
                                   std::to_string(rect.y);
            EXPECT_FALSE(rects_overlap(rect, screen.meter)) << at;
            EXPECT_TRUE(rect.x >= monitor.x && rect.y >= monitor.y &&
                        rect.x + int64_t{rect.width} <= monitor.x + int64_t{monitor.width} &&
                        rect.y + int64_t{rect.height} <= monitor.y + int64_t{monitor.height})
                << at;
            // Bodies may be covered, title lines may not: just the top 32 px of each earlier tool
            // are compared. Looking back is enough, as each tool is checked against those opened
            // before it.
            for (const auto& before : shown) {
                EXPECT_FALSE(rects_overlap(rect, {before.x, before.y, before.width, 32})) << at;
            }
            shown.push_back(rect);
        }
    }
}

// Tools opened one after another on screens of several sizes: each beside
// the others while there is room, then over them below their title lines,
// never over the meter or the dock, inside the work area.
TEST_F(ToolWindows, ToolsOpenedOneAfterAnotherLeaveEveryTitleLineInSight) {
    struct Screen {
        platform::WindowRect monitor;
        platform::WindowRect work;
        platform::WindowRect game;
        platform::WindowRect meter;
        platform::WindowRect dock;
    };
    // Five layouts: a plain full screen; a 30 px panel at the bottom with a larger meter; a game
    // in a window on a big monitor; a panel at the top, so the work area starts at y 30; and a
    // monitor starting at x 1920. In the last the meter ends at 3900 + 500 = 4400, leaving 80 px
    // to the edge at 4480, so tools have to go to its left.
    const Screen screens[] = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {66, 80, 400, 300}, {12, 80, 42, 466}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, {0, 0, 1920, 1080}, {66, 80, 700, 420}, {12, 80, 42, 466}},
        {{0, 0, 2560, 1440}, {0, 0, 2560, 1410}, {385, 20, 1280, 800}, {451, 100, 400, 300}, {397, 100, 42, 466}},
        {{0, 0, 1680, 1050}, {0, 30, 1680, 1020}, {0, 30, 1680, 1020}, {66, 110, 400, 300}, {12, 110, 42, 466}},
        {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, {3900, 80, 500, 350}, {1932, 80, 42, 466}},
    };
    const int32_t title = 32;
    for (const auto& screen : screens) {
        host_.windows.clear();
        reset_tool_windows_for_tests();
        game_ = screen.game;
        monitors_ = {screen.monitor};
        const std::string where = std::to_string(screen.monitor.width) + "x" + std::to_string(screen.monitor.height);
        // Monitor and work area are set on the meter and the dock, which are open before the first
        // tool is placed.
        auto put = [&](const std::string& label, platform::WindowRect rect) {
            auto& window = host_.open(label);
            window.state.outer_position = {rect.x, rect.y};
            window.state.outer_size = {rect.width, rect.height};
            const auto& m = screen.monitor;
            const auto& w = screen.work;
            window.state.monitor = platform::MonitorRect{m.x, m.y, m.width, m.height};
            window.state.work_area = platform::MonitorRect{w.x, w.y, w.width, w.height};
        };
        put("main", screen.meter);
        put("tool_dock", screen.dock);
        std::map<std::string, platform::WindowRect> shown;
        // Opens one tool, checks its place, and writes the outcome into the window's state so that
        // later tools see it. The lambda returns nothing, so a failed ASSERT is allowed in it, but
        // it ends this one call and not the whole test.
        auto open = [&](const char* kind) {
            host_.moves.clear();
            ASSERT_TRUE(ensure_tool_window(hooks(), kind));
            ASSERT_EQ(host_.moves.size(), 1u) << kind;
            auto& window = host_.windows[std::string("tool_") + kind];
            const auto place = host_.moves[0].second;
            window.state.outer_size = window.state.inner_size;
            window.state.visible = true;
            const platform::WindowRect rect{place.x, place.y, window.state.inner_size.width,
                                            window.state.inner_size.height};
            const std::string at = where + " " + kind + " at " + std::to_string(rect.x) + "," + std::to_string(rect.y);
            EXPECT_FALSE(rects_overlap(rect, screen.meter)) << at;
            EXPECT_FALSE(rects_overlap(rect, screen.dock)) << at;
            EXPECT_TRUE(rect.x >= screen.work.x && rect.y >= screen.work.y &&
                        rect.x + int64_t{rect.width} <= screen.work.x + int64_t{screen.work.width} &&
                        rect.y + int64_t{rect.height} <= screen.work.y + int64_t{screen.work.height})
                << at;
            for (const auto& [other, before] : shown) {
                EXPECT_FALSE(rects_overlap(rect, {before.x, before.y, before.width, title}))
                    << at << " hides the title line of " << other << " at " << before.x << "," << before.y;
            }
            // Entered after the checks, or the tool would be found covering its own title line.
            shown[kind] = rect;
        };
        for (const char* kind : {"history", "details", "replay", "settings", "checklist", "pets", "bosses", "party"}) {
            open(kind);
        }
        // One closed among them: the next two still find title lines free.
        host_.windows.erase("tool_details");
        // Taken from the expectations together with the window: a tool that is gone has no title
        // line to keep free, and its room may be used again.
        shown.erase("details");
        open("cubes");
        open("activities");
    }
}

// On a screen too full for a place that clears every title line, a tool
// opens where it hides the fewest (as every place on the screen, tried one
// pixel apart, finds), never over the meter or the dock; with or without a
// stored place, and with or without the game window.
TEST_F(ToolWindows, OnAFullScreenAToolHidesTheFewestTitleLines) {
    const platform::WindowRect screen{0, 0, 1920, 1080};
    const platform::WindowRect meter{66, 80, 400, 300};
    const platform::WindowRect dock{12, 80, 42, 466};
    const int32_t title = 32;
    struct Shown {
        const char* kind;
        platform::WindowRect rect;
    };
    struct Case {
        const char* what;
        std::vector<Shown> shown;
        const char* kind;
        std::optional<platform::PhysicalPoint> stored;
        // Set when the stored place must come back unchanged, and not merely one that hides
        // equally few title lines.
        bool stays = false;
    };
    // The row fills the width right of the meter with gaps of 8: 466 + 8 = 474, then 474 + 420 + 8
    // = 902, then 902 + 330 + 8 = 1240, and 1240 + 680 = 1920. The second row hangs below the
    // first in the same way: 80 + 520 + 8 = 608 under "pvp" and 80 + 640 + 8 = 728 under
    // "miniChecklist". No gap is left that would take a window as large as the replay.
    const std::vector<Shown> row = {
        {"pvp", {474, 80, 420, 520}},          {"miniChecklist", {902, 80, 330, 640}},
        {"history", {1240, 80, 680, 660}},     {"cubes", {474, 608, 310, 240}},
        {"activities", {792, 728, 310, 200}},  {"party", {1110, 728, 360, 300}},
        {"merchant", {1478, 748, 360, 300}},
    };
    const std::vector<Shown> scattered = {
        {"pvp", {993, 551, 420, 520}},         {"miniChecklist", {1153, 348, 330, 640}},
        {"history", {1054, 396, 800, 660}},    {"cubes", {240, 643, 310, 240}},
        {"activities", {1159, 867, 310, 200}},
    };
    // In the last case Settings, 760 x 740 by default, covers x 552 to 1312 and y 2 to 742. That
    // hides the title lines of "pvp", "miniChecklist" and "history". The one of "cubes" ends at
    // 240 + 310 = 550, two pixels to the left, and the one of "activities" lies lower, at 867.
    // Three is the fewest possible there, so the stored place has to stay.
    const Case cases[] = {
        {"Combat replay over a row of tools", row, "replay", std::nullopt},
        {"Settings over tools where the player left them", scattered, "settings", std::nullopt},
        {"Combat replay stored over the meter", row, "replay", platform::PhysicalPoint{40, 60}},
        {"Settings stored over History's title line", row, "settings", platform::PhysicalPoint{1100, 60}},
        // Where it hides no more than anywhere, a stored place is kept, even
        // a pixel beside a title line.
        {"Settings stored where it hides the fewest", scattered, "settings", platform::PhysicalPoint{552, 2}, true},
    };
    // Counts the tools whose title line is touched. A line covered by one pixel counts as much as
    // one covered whole, which is the measure the placement is held to.
    const auto hidden_at = [&](const platform::WindowRect& placed, const std::vector<Shown>& shown) {
        int count = 0;
        for (const auto& tool : shown) {
            count += rects_overlap(placed, {tool.rect.x, tool.rect.y, tool.rect.width, title}) ? 1 : 0;
        }
        return count;
    };
    for (bool with_game : {true, false}) {
        for (const auto& c : cases) {
            host_.windows.clear();
            reset_tool_windows_for_tests();
            game_ = with_game ? std::optional(screen) : std::nullopt;
            monitors_ = {screen};
            auto put = [&](const std::string& label, platform::WindowRect rect) {
                auto& window = host_.open(label);
                window.state.outer_position = {rect.x, rect.y};
                window.state.outer_size = {rect.width, rect.height};
            };
            put("main", meter);
            put("tool_dock", dock);
            // These tools are put up directly, not opened, so their places are exactly those of
            // the case.
            for (const auto& tool : c.shown) put(std::string("tool_") + tool.kind, tool.rect);
            const std::string prefix = std::string("tools.") + c.kind;
            set(prefix + ".x", c.stored ? std::to_string(c.stored->x) : "");
            set(prefix + ".y", c.stored ? std::to_string(c.stored->y) : "");
            host_.moves.clear();
            ASSERT_TRUE(ensure_tool_window(hooks(), c.kind)) << c.what;
            ASSERT_EQ(host_.moves.size(), 1u) << c.what;
            // The size is read back from the window, since the kind's default decides it and the
            // case does not name it.
            const auto& state = host_.windows[std::string("tool_") + c.kind].state;
            const platform::WindowRect placed{host_.moves[0].second.x, host_.moves[0].second.y,
                                              state.inner_size.width, state.inner_size.height};
            // Every place inside the screen clear of the meter and the dock.
            int fewest = std::numeric_limits<int>::max();
            // Works out the best result by plain trial, without using the placement code it is to
            // judge. For a window of 760 x 740 that is 1161 columns by 341 rows, about 396,000
            // places; the far edges are included, so a window flush with the border counts.
            for (int32_t y = 0; y + static_cast<int32_t>(placed.height) <= 1080; ++y) {
                for (int32_t x = 0; x + static_cast<int32_t>(placed.width) <= 1920; ++x) {
                    const platform::WindowRect at{x, y, placed.width, placed.height};
                    if (rects_overlap(at, meter) || rects_overlap(at, dock)) continue;
                    fewest = std::min(fewest, hidden_at(at, c.shown));
                }
            }
            const std::string at = std::string(c.what) + (with_game ? "" : " (no game)") + ": at " +
                                   std::to_string(placed.x) + "," + std::to_string(placed.y);
            // Guards the case table itself: with 0 the screen would have room after all, and the
            // case would no longer try what it is meant to.
            ASSERT_GT(fewest, 0) << c.what << ": a place clearing every title line exists";
            // Compares the count and not the place, as several places can hide equally few title
            // lines.
            EXPECT_EQ(hidden_at(placed, c.shown), fewest) << at;
            if (c.stays) {
                EXPECT_EQ(host_.moves[0].second, *c.stored) << at;
            }
            EXPECT_FALSE(rects_overlap(placed, meter)) << at;
            EXPECT_FALSE(rects_overlap(placed, dock)) << at;
            EXPECT_TRUE(placed.x >= 0 && placed.y >= 0 && placed.x + int64_t{placed.width} <= 1920 &&
                        placed.y + int64_t{placed.height} <= 1080)
                << at;
        }
    }
}

// At a start the dock task makes each switched-on overlay tool hidden, one
// after another, before any page is ready: each takes a place of its own.
TEST_F(ToolWindows, OverlayToolsBroughtBackAtAStartTakePlacesOfTheirOwn) {
    game_ = platform::WindowRect{0, 0, 1920, 1080};
    monitors_ = {{0, 0, 1920, 1080}};
    auto& meter = host_.open("main");
    meter.state.outer_position = {66, 80};
    meter.state.outer_size = {700, 300};
    for (const char* kind : {"miniChecklist", "activities", "cubes", "pvp"}) set(std::string("tools.") + kind + ".enabled", "true");
    // A tool switched off and hidden keeps no room.
    set("tools.merchant.enabled", "false");
    ASSERT_TRUE(ensure_tool_window(hooks(), "merchant"));
    // Drops the move that made "merchant", so the list below holds the tick's own placements.
    host_.moves.clear();
    // A single tick makes the dock and the four tools, none of which becomes visible in between.
    // Placement therefore has to count hidden windows that are switched on, or they would land on
    // one another.
    tool_dock_tick(hooks());
    std::vector<std::pair<std::string, platform::WindowRect>> placed;
    for (const auto& [label, place] : host_.moves) {
        const auto& state = host_.windows[label].state;
        EXPECT_FALSE(state.visible) << label << ": no page is ready yet";
        // A window just made may have its size in inner_size alone; other tests here copy it to
        // outer_size by hand. The larger of the two keeps the overlap check from running on an
        // empty rectangle.
        placed.emplace_back(label, platform::WindowRect{place.x, place.y, std::max(state.outer_size.width, state.inner_size.width),
                                                        std::max(state.outer_size.height, state.inner_size.height)});
    }
    ASSERT_EQ(placed.size(), 5u) << "the dock and the four tools";
    for (size_t i = 0; i < placed.size(); ++i) {
        EXPECT_FALSE(rects_overlap(placed[i].second, {66, 80, 700, 300})) << placed[i].first;
        // Each pair is compared once, and whole windows are compared, not title lines: the screen
        // has room for all five side by side.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(rects_overlap(placed[i].second, placed[j].second)) << placed[i].first << " over " << placed[j].first;
        }
    }
}

// Two tools brought back without a place and two on places of their own,
// stored where the first two would go: those made first keep clear of the
// places of those made after them, so no title line is covered, whichever
// shows last.
TEST_F(ToolWindows, ToolsBroughtBackWithoutAPlaceKeepClearOfTheStoredOnesMadeAfterThem) {
    game_ = platform::WindowRect{0, 0, 1920, 1080};
    monitors_ = {{0, 0, 1920, 1080}};
    // Acts out a program start: windows, moves and registries are dropped, while the settings
    // stay, and they are what one start hands to the next. The tick then makes the dock and the
    // switched-on tools. The result maps labels to the places asked for; the meter is put up by
    // hand and so is not in it.
    const auto start = [&] {
        host_.windows.clear();
        host_.moves.clear();
        reset_tool_windows_for_tests();
        auto& meter = host_.open("main");
        meter.state.outer_position = {66, 80};
        meter.state.outer_size = {700, 300};
        tool_dock_tick(hooks());
        std::map<std::string, platform::WindowRect> placed;
        for (const auto& [label, place] : host_.moves) {
            const auto& state = host_.windows[label].state;
            placed[label] = {place.x, place.y, state.inner_size.width, state.inner_size.height};
        }
        return placed;
    };
    for (const char* kind : {"miniChecklist", "activities", "cubes", "pvp"}) set(std::string("tools.") + kind + ".enabled", "true");
    // The first start shows where the tools go when none has a stored place. Then "cubes" is
    // stored on the spot "miniChecklist" took, and "pvp" 40 px below the top of "activities", just
    // under its 32 px title line. On the second start the two without a place have to give way.
    const auto first = start();
    set("tools.cubes.x", std::to_string(first.at("tool_miniChecklist").x));
    set("tools.cubes.y", std::to_string(first.at("tool_miniChecklist").y));
    set("tools.pvp.x", std::to_string(first.at("tool_activities").x));
    set("tools.pvp.y", std::to_string(first.at("tool_activities").y + 40));
    const auto again = start();
    ASSERT_EQ(again.size(), 5u) << "the dock and the four tools";
    for (const auto& [label, rect] : again) {
        // Each pair is checked both ways, unlike where tools open one by one, because which of two
        // ends up on top is not settled here. The dock is left out on either side.
        for (const auto& [other, under] : again) {
            if (label == other || label == "tool_dock" || other == "tool_dock") continue;
            EXPECT_FALSE(rects_overlap(rect, {under.x, under.y, under.width, 32}))
                << label << " " << rect.x << "," << rect.y << " over the title line of " << other << " " << under.x << ","
                << under.y;
        }
    }
}

// After a restart the tools brought back with stored places that stand on
// one spot (each left there alone once) do not land over each other's
// title lines, with or without the game window.
TEST_F(ToolWindows, ToolsBroughtBackOnOneStoredSpotKeepTheirTitleLinesInSight) {
    monitors_ = {{0, 0, 1920, 1080}};
    for (bool with_game : {true, false}) {
        host_.windows.clear();
        reset_tool_windows_for_tests();
        game_ = with_game ? std::optional(platform::WindowRect{0, 0, 1920, 1080}) : std::nullopt;
        // The meter stands at the lower right, away from the stored spot 475,100, so it is the
        // other tools alone that can force a move.
        auto& meter = host_.open("main");
        meter.state.outer_position = {1400, 700};
        meter.state.outer_size = {500, 350};
        // The order decides who keeps the spot: "activities" is made first and finds it free, and
        // the other two have to move off its title line. None is marked visible; their enabled
        // settings are what makes them count.
        std::vector<std::string> kinds = {"activities", "miniChecklist", "cubes"};
        for (const auto& kind : kinds) {
            set("tools." + kind + ".enabled", "true");
            set("tools." + kind + ".x", "475");
            set("tools." + kind + ".y", "100");
        }
        std::vector<std::pair<std::string, platform::WindowRect>> placed;
        for (const auto& kind : kinds) {
            host_.moves.clear();
            ASSERT_TRUE(ensure_tool_window(hooks(), kind));
            ASSERT_EQ(host_.moves.size(), 1u) << kind;
            const auto& state = host_.windows["tool_" + kind].state;
            const platform::WindowRect rect{host_.moves[0].second.x, host_.moves[0].second.y, state.inner_size.width,
                                            state.inner_size.height};
            for (const auto& [other, before] : placed) {
                EXPECT_FALSE(rects_overlap(rect, {before.x, before.y, before.width, 32}))
                    << kind << " at " << rect.x << "," << rect.y << " over the title line of " << other
                    << (with_game ? "" : " (no game)");
            }
            placed.emplace_back(kind, rect);
        }
        // The first tool must not be moved as a precaution for the ones still to come.
        EXPECT_EQ(placed[0].second.x, 475);
        EXPECT_EQ(placed[0].second.y, 100);
    }
}

TEST_F(ToolWindows, DockSizes) {
    EXPECT_EQ(dock_window_size(settings_.get()), std::pair(42, 466));
    struct Case {
        const char* icon;
        const char* scale;
        const char* orientation;
        std::pair<int, int> size;
    };
    // The expected sizes follow one rule. A button is the larger of 32 px times the scale,
    // rounded, and the icon plus 8; the window is 14 buttons + 18 long and one button + 10 across.
    // At 200 %: 64 x 14 + 18 = 914 by 74. At 76.5625 %: 24.5 becomes 25, so 368 by 35; the icon of
    // 12 is there so that 12 + 8 = 20 stays below it. Icon 30 at 70 %: 38 beats 22, so 550 by 48.
    const Case worked[] = {
        {"", "200", "", {74, 914}},         // 64 px buttons: twice the 100 % ones
        {"", "250", "", {74, 914}},         // 200 % at most
        {"12", "76.5625", "", {35, 368}},  // 24.5 rounds away from zero
        {"", "", "horizontal", {466, 42}},
        {"", "", "Horizontal", {42, 466}},
        {"5", "", "", {42, 466}},
        {"30", "70", "", {48, 550}},
        {"32", "", "", {50, 578}},          // the settings' largest icon, drawn at 32 px
        {"40", "", "", {50, 578}},          // 32 px at most
        {"22", "", "", {42, 466}},
    };
    for (const auto& c : worked) {
        set("tools.dock.iconSize", c.icon);
        set("tools.dock.scale", c.scale);
        set("tools.dock.orientation", c.orientation);
        EXPECT_EQ(dock_window_size(settings_.get()), c.size) << c.icon << " " << c.scale << " " << c.orientation;
    }
    set("tools.dock.iconSize", "");
    set("tools.dock.scale", "");
    set("tools.dock.orientation", "horizontal");
    // Turning the dock swaps the two sides and changes nothing else. The word is matched exactly:
    // "Horizontal" with a capital leaves the dock upright.
    EXPECT_EQ(dock_window_size(settings_.get()), std::pair(466, 42));
    set("tools.dock.iconSize", "30");
    set("tools.dock.scale", "160");
    EXPECT_EQ(dock_window_size(settings_.get()), std::pair(51 * 14 + 18, 61));  // round(51.2), 38 < 51
    set("tools.dock.orientation", "Horizontal");
    set("tools.dock.iconSize", "40");
    set("tools.dock.scale", "50");
    EXPECT_EQ(dock_window_size(settings_.get()), std::pair(50, 40 * 14 + 18));  // icon 32 + 8 beats 22
    set("tools.dock.scale", "nan");
    set("tools.dock.iconSize", "x");
    // Texts that are not usable numbers give the default size, the same as absent settings, and do
    // not shrink the dock to nothing.
    EXPECT_EQ(dock_window_size(settings_.get()), std::pair(42, 466));

    ASSERT_TRUE(ensure_tool_window(hooks(), "dock"));
    // The user cannot drag the dock to another size, as its size is worked out from the settings.
    EXPECT_FALSE(host_.created[0].resizable);
    EXPECT_EQ(std::pair(host_.created[0].width, host_.created[0].height), std::pair(42, 466));
}

// The dock fitted to new settings, or shown, lies clear of the meter: the
// meter beside the vertical dock is where a horizontal or larger one would go.
TEST_F(ToolWindows, ADockTurnedOrGrownOverTheMeterMovesClearOfIt) {
    const platform::WindowRect meter{66, 80, 400, 300};
    // Either change makes the dock at 12,80 run into the meter, which starts at x 66: lying flat
    // it would reach 12 + 466 = 478, and at 200 % it is 74 wide and reaches 86.
    for (const auto& [key, value] : {std::pair{"tools.dock.orientation", "horizontal"}, std::pair{"tools.dock.scale", "200"}}) {
        auto& main = host_.open("main");
        main.state.outer_position = {meter.x, meter.y};
        main.state.outer_size = {meter.width, meter.height};
        auto& dock = host_.open("tool_dock");
        dock.state.outer_position = {12, 80};
        dock.state.inner_size = dock.state.outer_size = {42, 466};
        dock.state.work_area = platform::MonitorRect{0, 0, 1920, 1040};
        set("tools.dock.orientation", "");
        set("tools.dock.scale", "");
        set(key, value);
        host_.moves.clear();
        // Fitting does two things: it gives the dock its new size and, because that size would
        // cover the meter, moves it. One move is expected, not a trail of corrections.
        fit_dock_window(host_, settings_.get());
        const auto [width, height] = dock_window_size(settings_.get());
        ASSERT_EQ(host_.moves.size(), 1u) << key;
        const auto place = host_.moves[0].second;
        EXPECT_FALSE(rects_overlap({place.x, place.y, static_cast<uint32_t>(width), static_cast<uint32_t>(height)}, meter))
            << key << " " << place.x << "," << place.y;
        // Shown again where it was put, it stays.
        dock.state.outer_position = place;
        // The fake leaves the window's state as it was, so the new place and size are entered by
        // hand before the dock is looked at again.
        dock.state.inner_size = dock.state.outer_size = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        host_.moves.clear();
        // A dock already clear must be left where it is; otherwise it would wander a little each
        // time it is shown.
        keep_dock_clear_of_meter(host_);
        EXPECT_TRUE(host_.moves.empty()) << key;
        // A dock clear of the meter is only resized.
        set(key, "");
        host_.moves.clear();
        // Back at 42 x 466 and starting from its new place, the dock does not meet the meter, so
        // it is not moved back to 12,80 either.
        fit_dock_window(host_, settings_.get());
        EXPECT_TRUE(host_.moves.empty()) << key;
    }
}

TEST_F(ToolWindows, ResizeAndMoveEventsAreDeferredAsLogicalSizes) {
    auto& window = host_.open("tool_details");
    // Sizes are stored in logical units and places in physical pixels: 600 / 1.5 = 400 and 450 /
    // 1.5 = 300, while -12 and 40 are kept as they are.
    window.state.scale = 1.5;
    window.state.inner_size = {600, 450};
    on_tool_window_event(hooks(), "details", platform::WindowEvent::Resized);
    window.state.outer_position = {-12, 40};
    on_tool_window_event(hooks(), "details", platform::WindowEvent::Moved);
    // A size of 0 x 0 must not replace the pending 400 x 300, or the tool would lose its size by
    // being minimised.
    window.state.inner_size = {0, 0};  // minimised
    on_tool_window_event(hooks(), "details", platform::WindowEvent::Resized);
    auto pending = take_pending_geometry();
    EXPECT_EQ(pending, (std::map<std::string, std::string>{{"tools.details.width", "400"},
                                                           {"tools.details.height", "300"},
                                                           {"tools.details.x", "-12"},
                                                           {"tools.details.y", "40"}}));
    // The event handler only notes the values; nothing has reached the store yet.
    EXPECT_FALSE(settings_->get_setting("tools.details.width"));

    auto& mini = host_.open("tool_miniChecklist");
    mini_checklist_sidebar_width().store(120);
    // The sidebar's 120 px do not belong to the stored width: 500 - 120 = 380 and 667 - 120 = 547.
    // For 380 the rest would be 260, which is raised to the minimum of 280.
    for (auto [inner, stored] : {std::pair(380u, "280"), std::pair(500u, "380"), std::pair(667u, "547")}) {
        mini.state.inner_size = {inner, 300};
        on_tool_window_event(hooks(), "miniChecklist", platform::WindowEvent::Resized);
        EXPECT_EQ(take_pending_geometry()["tools.miniChecklist.width"], stored) << inner;
    }
    // With the sidebar at 0 nothing is taken off, and at scale 2 the halves survive: 667 / 2 =
    // 333.5 and 301 / 2 = 150.5.
    mini.state.scale = 2;
    mini.state.inner_size = {667, 301};
    mini_checklist_sidebar_width().store(0);
    on_tool_window_event(hooks(), "miniChecklist", platform::WindowEvent::Resized);
    auto fractional = take_pending_geometry();
    EXPECT_EQ(fractional["tools.miniChecklist.width"], "333.5");
    EXPECT_EQ(fractional["tools.miniChecklist.height"], "150.5");
}

TEST_F(ToolWindows, CloseClearsTheRegistriesAndSwitchesOverlaysOff) {
    for (const char* kind : {"cubes", "history"}) {
        insert_open_tool(kind);
        insert_ready_tool(kind);
        // A payload still waiting when the window closes is dropped, so that the next window of
        // this kind does not receive old data.
        put_tool_payload(kind, R"({"id":7})");
        on_tool_window_event(hooks(), kind, platform::WindowEvent::CloseRequested);
        EXPECT_FALSE(is_open_tool(kind));
        EXPECT_FALSE(is_ready_tool(kind));
        EXPECT_FALSE(take_tool_payload(kind));
    }
    // "cubes" is an overlay kind, and without this its enabled setting would have the dock task
    // bring it straight back. "history" is an ordinary window, and closing it writes no such key.
    EXPECT_EQ(settings_->get_setting("tools.cubes.enabled"), "false");
    EXPECT_FALSE(settings_->get_setting("tools.history.enabled"));
}

TEST_F(ToolWindows, OverlaysShowOnlyWhileTheGameOrThisProgramIsInFront) {
    for (const char* label : {"tool_bosses", "tool_history"}) {
        auto& window = host_.open(label);
        // The fake keeps two flags, and both start out false so that a later true can come from
        // nothing but the show step.
        window.state.visible = window.shown = false;
    }
    game_ = platform::WindowRect{0, 0, 800, 600};
    foreground_ = false;
    // The refusal is given at once in the return value. "bosses" follows the foreground rule
    // although is_overlay_tool_kind() does not count it among the overlays.
    EXPECT_FALSE(show_tool_window(hooks(), "bosses"));
    EXPECT_TRUE(show_tool_window(hooks(), "history"));  // an ordinary window shows anyway
    host_.run_posted();
    EXPECT_FALSE(host_.windows["tool_bosses"].shown);
    EXPECT_TRUE(host_.windows["tool_history"].shown);
    foreground_ = true;
    EXPECT_TRUE(show_tool_window(hooks(), "bosses"));
    host_.run_posted();
    EXPECT_TRUE(host_.windows["tool_bosses"].shown);
    game_.reset();
    // Being in front is not enough: foreground_ is still true here, but without a game window the
    // overlays may not show.
    EXPECT_FALSE(tool_overlays_may_show(hooks()));
}

TEST_F(ToolWindows, DockTaskWritesADragOnceAfterReleaseAndOnlyChangedValues) {
    auto& window = host_.open("tool_pvp");
    button_down_ = true;
    // Fifty moves, each followed by a tick, as in a real drag. While the button is held the tick
    // leaves the pending place alone, and each move replaces the one before. After the release a
    // single place is left, x 49 and y 7.
    for (int32_t x = 0; x < 50; ++x) {
        window.state.outer_position = {x, 7};
        on_tool_window_event(hooks(), "pvp", platform::WindowEvent::Moved);
        tool_dock_tick(hooks());
    }
    EXPECT_FALSE(settings_->get_setting("tools.pvp.x"));
    button_down_ = false;
    tool_dock_tick(hooks());
    EXPECT_EQ(settings_->get_setting("tools.pvp.x"), "49");
    EXPECT_EQ(settings_->get_setting("tools.pvp.y"), "7");

    // A value set back to the stored one is not written again (the file
    // removed behind the store's back stays removed).
    std::filesystem::remove(folder_ / "settings.json");
    // The window has not moved, so the event reports 49,7 again, which equals the stored place. A
    // write would bring the removed file back, so its absence shows that none took place.
    on_tool_window_event(hooks(), "pvp", platform::WindowEvent::Moved);
    tool_dock_tick(hooks());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "settings.json"));
}

// Another process holding the settings lock never holds the dock task up:
// the tool's place is kept for the store's worker.
TEST_F(ToolWindows, DockTaskKeepsAPlaceWithoutWaitingForAnotherProcess) {
    // Taking the folder lock here plays the part of another process. It is a local variable and so
    // is given up when the test body ends, before TearDown() lets go of the store.
    auto held = common::FolderLock::try_acquire(folder_);
    ASSERT_TRUE(held);
    auto& window = host_.open("tool_pvp");
    window.state.outer_position = {61, 17};
    on_tool_window_event(hooks(), "pvp", platform::WindowEvent::Moved);
    const auto started = std::chrono::steady_clock::now();
    tool_dock_tick(hooks());
    // Waiting for the lock would take at least kSettingsLockWait, so a shorter tick shows that it
    // did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, config::kSettingsLockWait);
    // The store already answers with the new place although it is not in the file yet; the list of
    // unsaved keys shows what the worker still has to write.
    EXPECT_EQ(settings_->get_setting("tools.pvp.x"), "61");
    EXPECT_EQ(settings_->get_setting("tools.pvp.y"), "17");
    EXPECT_EQ(settings_->unsaved_keys(), (std::vector<std::string>{"tools.pvp.x", "tools.pvp.y"}));
}

TEST_F(ToolWindows, DockTaskOpensShowsAndHidesTheOverlayKinds) {
    game_ = platform::WindowRect{0, 0, 1280, 1024};
    // A fresh installation: the dock is created hidden, shown once ready.
    tool_dock_tick(hooks());
    ASSERT_EQ(host_.created.size(), 1u);
    EXPECT_EQ(host_.created[0].label, "tool_dock");
    EXPECT_FALSE(host_.windows["tool_dock"].state.visible);
    // Stands for the page reporting that it has loaded. Until then the dock exists but stays
    // hidden.
    insert_ready_tool("dock");
    set("tools.pvp.enabled", "true");
    insert_open_tool("bosses");
    insert_ready_tool("bosses");
    insert_ready_tool("pvp");
    tool_dock_tick(hooks());
    host_.run_posted();
    for (const char* label : {"tool_dock", "tool_pvp", "tool_bosses"}) {
        EXPECT_TRUE(host_.windows[label].state.visible) << label;
    }
    // An ordinary window put among the overlays; the tick must leave it alone when it hides the
    // others.
    host_.open("tool_history");

    // No window in front (the focused one closed and the window manager
    // focused none): nothing else came to the front, so they stay, and the
    // dock takes the click that comes next.
    foreground_ = std::nullopt;
    // The foreground answer has three values: true shows the overlays, false hides them, and none
    // leaves them as they are. Treating none as false would hide the dock just before a click
    // meant for it.
    tool_dock_tick(hooks());
    host_.run_posted();
    for (const char* label : {"tool_dock", "tool_pvp", "tool_bosses"}) {
        EXPECT_TRUE(host_.windows[label].state.visible) << label << " hidden while no window was in front";
    }

    // The game goes to the background: all hidden within one tick, the
    // history window left alone; and then nothing in front keeps them so.
    foreground_ = false;
    tool_dock_tick(hooks());
    host_.run_posted();
    for (const char* label : {"tool_dock", "tool_pvp", "tool_bosses"}) {
        EXPECT_FALSE(host_.windows[label].state.visible) << label;
    }
    EXPECT_TRUE(host_.windows["tool_history"].state.visible);
    foreground_ = std::nullopt;
    // The same rule the other way round: with no window in front, hidden overlays stay hidden too,
    // so none must not be read as true either.
    tool_dock_tick(hooks());
    host_.run_posted();
    EXPECT_FALSE(host_.windows["tool_dock"].state.visible) << "shown again while no window was in front";

    // Minimal mode: bosses neither shown nor hidden, pvp follows its switch.
    foreground_ = true;
    minimal_ = true;
    tool_dock_tick(hooks());
    host_.run_posted();
    // "bosses" is open and ready and the game is in front, yet it stays as the last hide left it.
    // The dock stays hidden as well, while "pvp" comes back because its setting is "true".
    EXPECT_FALSE(host_.windows["tool_bosses"].state.visible);
    EXPECT_TRUE(host_.windows["tool_pvp"].state.visible);
    EXPECT_FALSE(host_.windows["tool_dock"].state.visible);
    // Made visible by hand so that the next tick, with the game in the background, could hide it.
    // It does not, whereas "pvp" is hidden as usual.
    host_.windows["tool_bosses"].state.visible = true;
    foreground_ = false;
    tool_dock_tick(hooks());
    host_.run_posted();
    EXPECT_TRUE(host_.windows["tool_bosses"].state.visible);
    EXPECT_FALSE(host_.windows["tool_pvp"].state.visible);
    foreground_ = true;
    tool_dock_tick(hooks());
    host_.run_posted();
    EXPECT_TRUE(host_.windows["tool_pvp"].state.visible);
    set("tools.pvp.enabled", "false");
    // The game is still in front, so it is the setting alone that hides "pvp" here.
    tool_dock_tick(hooks());
    host_.run_posted();
    EXPECT_FALSE(host_.windows["tool_pvp"].state.visible);

    // A dock switched off is hidden and never made again.
    minimal_ = false;
    set("tools.dock.enabled", "false");
    // Minimal mode had left the dock hidden; it is made visible so that the tick has something to
    // hide.
    host_.windows["tool_dock"].state.visible = true;
    tool_dock_tick(hooks());
    host_.run_posted();
    EXPECT_FALSE(host_.windows["tool_dock"].state.visible);
    host_.windows.erase("tool_dock");
    // The list of created windows grows over the whole test, so the count before the tick is what
    // matters. At the start, with no setting stored, a missing dock was created; a stored "false"
    // prevents that.
    const auto created = host_.created.size();
    tool_dock_tick(hooks());
    EXPECT_EQ(host_.created.size(), created);
    EXPECT_FALSE(host_.windows.contains("tool_dock"));
}

}  // namespace
}  // namespace overlay
