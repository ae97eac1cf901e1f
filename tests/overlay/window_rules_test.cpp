/*
 * Runs the overlay's window rules tick by tick against a pretend desktop and window host, then
 * checks what the rules did to the windows. A test arranges who is in front, which game window
 * exists and which settings hold, and calls tick(), which works out the capture-tool pause first,
 * hands that one answer to the three rules and last runs the work they posted. Results are read
 * from the fake windows, the log and the lists filled by the hooks. The rule state lives in the
 * fixture and carries over from tick to tick, so the steps within a test depend on their order.
 */
#include "overlay/window_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "config/settings.h"
#include "fake_window_host.h"
#include "logging/logger.h"
#include "overlay/overlay_window.h"

namespace overlay {
namespace {

using platform::WindowRect;
using testing::FakeWindowHost;
using namespace std::chrono_literals;

// Differs from the default pid 100 and from the pids 7 and 8 used below, so a window counts as
// ours only when a test asks for it.
constexpr uint32_t kOwnPid = 4242;
constexpr WindowRect kMonitor{0, 0, 1920, 1080};

// Other programs' windows, the game and the clock, set by each test.
struct FakeDesktop final : RulesDesktop {
    // A default window is foreign, not topmost, and has neither a readable image nor a rectangle,
    // so a test names just the properties its case turns on.
    struct Window {
        uint32_t pid = 100;
        std::optional<std::string> image;
        bool own = false;
        bool topmost = false;
        std::optional<WindowRect> rect;
    };
    // Keyed by window id. Putting an id in front again replaces its whole entry, so nothing from
    // an earlier use of that id remains.
    std::map<uint64_t, Window> windows;
    std::optional<uint64_t> front;
    std::optional<WindowRect> monitor = kMonitor;
    std::optional<WindowRect> game;
    bool game_front = false;
    // Borrowed from the fixture, which sets it in SetUp; input_passes() dereferences it without a
    // check.
    FakeWindowHost* host = nullptr;
    // Moves only when a test advances it, so time limits can be checked to the millisecond without
    // waiting.
    std::chrono::steady_clock::time_point clock{};

    std::optional<uint64_t> foreground() override { return front; }
    std::optional<uint32_t> window_pid(uint64_t w) override {
        auto it = windows.find(w);
        return it == windows.end() ? std::nullopt : std::optional(it->second.pid);
    }
    std::optional<std::string> process_image(uint64_t w) override {
        auto it = windows.find(w);
        // An unknown window and a known one whose image cannot be read give the same empty answer.
        return it == windows.end() ? std::nullopt : it->second.image;
    }
    bool is_own_window(uint64_t w) override {
        auto it = windows.find(w);
        // Either mark is enough: the explicit flag, or the overlay's own pid as own_in_front()
        // uses it.
        return it != windows.end() && (it->second.own || it->second.pid == kOwnPid);
    }
    // The contains() check comes first because operator[] would otherwise add an entry for an
    // unknown id.
    bool topmost(uint64_t w) override { return windows.contains(w) && windows[w].topmost; }
    std::optional<WindowRect> frame_rect(uint64_t w) override {
        return windows.contains(w) ? windows[w].rect : std::nullopt;
    }
    // Ignores the rectangle: there is one monitor for every window, or none when a test clears it.
    std::optional<WindowRect> nearest_monitor(const WindowRect&) override { return monitor; }
    std::optional<WindowRect> game_window() override { return game; }
    bool game_foreground() override { return game_front; }
    std::optional<bool> input_passes(uint64_t id) override {
        // The host keeps its windows by label while the rules ask by id, hence the search. An id
        // that no window has gives no answer, which is different from false.
        for (auto& [label, window] : host->windows) {
            if (window.id == id) return window.passes;
        }
        return std::nullopt;
    }
    std::chrono::steady_clock::time_point now() override { return clock; }
    uint32_t own_pid() override { return kOwnPid; }

    // Puts a window of another program in front.
    void put_front(uint64_t id, Window window) {
        windows[id] = std::move(window);
        front = id;
        // Another program in front means the game is not, so game_in_front() has to set its flag
        // after this call, not before.
        game_front = false;
    }
    void game_in_front() {
        put_front(1, {.pid = 7, .image = "aion2.exe"});
        game_front = true;
    }
    void browser_in_front() { put_front(2, {.pid = 8, .image = "firefox-esr"}); }
    void own_in_front() { put_front(3, {.pid = kOwnPid, .image = "movrix-dps"}); }
};

// Holds one simulated desktop, host and settings file per test. GoogleTest builds a new fixture
// object for each test, so rule state and recorded calls start empty.
class WindowRules : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time in separate
        // processes from sharing a settings file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("window_rules_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<config::Settings>(folder_ / "settings.json");
        desktop_.host = &host_;
        // This flag is reached through a free function and is not part of the fixture, so a value
        // left by an earlier test would otherwise carry over and hold the meter open.
        meter_show_request().store(false);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Connects the rules to the fixture. The callbacks capture this and read the flags and content
    // set when called, so a test can change them between ticks; the ones that act only record what
    // was asked.
    WindowRuleHooks hooks() {
        WindowRuleHooks made{.host = host_, .settings = settings_.get(), .desktop = desktop_};
        // Event and payload are joined by one space, so an event "force-resize" with payload
        // "null" is recorded as "force-resize null".
        made.emit = [this](std::string_view event, std::string_view payload) {
            events_.emplace_back(std::string(event) + " " + std::string(payload));
        };
        made.pvp_panel_enabled = [this] { return pvp_panel_; };
        made.pvp_mode = [this] { return pvp_mode_; };
        made.ensure_assist_window = [this](size_t index) { ensured_.push_back(index); };
        made.fit_panel = [this](std::string_view label, const WindowRect&) { fitted_.emplace_back(label); };
        made.push_pvp_teams = [this](std::string_view label, uint64_t, const WindowRect&) {
            pushed_.emplace_back(label);
        };
        // Content is looked up by panel kind, such as "buff", not by window label, such as
        // "combatAssistBuff".
        made.has_content = [this](std::string_view kind) { return content_.contains(std::string(kind)); };
        made.debug_file_active = [this] { return debug_; };
        return made;
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then continues with the
    // old value.
    void set(const char* key, const char* value) { ASSERT_TRUE(settings_->set_setting(key, value)); }

    // The meter, shown and on top.
    testing::FakeWindow& main() {
        auto& window = host_.open("main", 0x10);
        window.state.above = true;
        return window;
    }
    // One tick of all rules; runs what they posted. Answers the pause.
    bool tick(uint64_t n) {
        // Worked out once, before the rules, so that all three act on the same answer within a
        // tick.
        const bool paused = update_capture_tool_pause(state_, desktop_);
        const auto h = hooks();
        apply_main_window_follow(h, state_, n, paused);
        apply_assist_panel_visibility(h, n, paused);
        apply_main_window_topmost(h, n, paused);
        // What the rules post takes effect only here; without this call the checks after a tick
        // would still see the windows as they were.
        host_.run_posted();
        return paused;
    }

    std::filesystem::path folder_;
    std::unique_ptr<config::Settings> settings_;
    FakeWindowHost host_;
    FakeDesktop desktop_;
    // Carries the hide count, the auto-hidden mark and the capture timer from one tick to the
    // next.
    OverlayRuleState state_;
    std::vector<std::string> events_, fitted_, pushed_;
    std::vector<size_t> ensured_;
    std::set<std::string> content_;
    bool pvp_panel_ = false, pvp_mode_ = false, debug_ = false;
};

// Each row changes little from its neighbours, so a failure points at one condition. A listed
// image decides first, even for our own pid; then our own windows and the game are ruled out; only
// then does the shape count, which needs topmost and a rectangle covering the monitor.
TEST_F(WindowRules, ClassifiesTheForegroundInOrder) {
    using Kind = platform::ForegroundCaptureTool::Kind;
    const WindowRect full = kMonitor;
    // 40 pixels shorter than the monitor, as with a panel or taskbar left free, so it must not
    // count as covering it.
    const WindowRect work_area{0, 0, 1920, 1040};
    // Starts 8 pixels outside the top left corner and reaches past the far edges: covering means
    // at least the monitor, not exactly its rectangle.
    const WindowRect larger{-8, -8, 1936, 1096};
    struct Case {
        const char* name;
        std::optional<FakeDesktop::Window> window;  // none: no foreground
        std::optional<Kind> kind;
        // When false, the monitor lookup gives nothing, and a window that would otherwise be
        // Shaped cannot be judged.
        bool monitor = true;
    };
    // The game row leaves game_front false and differs from the "vlc" covering row only in its
    // image, so the image name alone must exclude it.
    const Case cases[] = {
        {"no foreground", std::nullopt, std::nullopt},
        {"image unreadable", FakeDesktop::Window{.image = std::nullopt, .topmost = true, .rect = full}, std::nullopt},
        {"listed, neither topmost nor full", FakeDesktop::Window{.image = "snippingtool.exe"}, Kind::Known},
        {"listed native tool", FakeDesktop::Window{.image = "flameshot"}, Kind::Known},
        {"listed and ours comes first", FakeDesktop::Window{.pid = kOwnPid, .image = "sharex.exe"}, Kind::Known},
        {"own window, topmost and full", FakeDesktop::Window{.pid = kOwnPid, .image = "x", .topmost = true, .rect = full},
         std::nullopt},
        {"the game, topmost and full", FakeDesktop::Window{.image = "aion2.exe", .topmost = true, .rect = full},
         std::nullopt},
        {"unlisted topmost covering", FakeDesktop::Window{.image = "vlc", .topmost = true, .rect = full}, Kind::Shaped},
        {"unlisted topmost larger", FakeDesktop::Window{.image = "vlc", .topmost = true, .rect = larger}, Kind::Shaped},
        {"covers the work area only", FakeDesktop::Window{.image = "vlc", .topmost = true, .rect = work_area},
         std::nullopt},
        {"full but not topmost", FakeDesktop::Window{.image = "vlc", .rect = full}, std::nullopt},
        {"rectangle unreadable", FakeDesktop::Window{.image = "vlc", .topmost = true}, std::nullopt},
        {"monitor unreadable", FakeDesktop::Window{.image = "vlc", .topmost = true, .rect = full}, std::nullopt, false},
        {"interpreter", FakeDesktop::Window{.image = "python3"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row from an empty desktop; the row without a window relies on no foreground
        // being left from the row before.
        desktop_.windows.clear();
        desktop_.front.reset();
        if (c.window) desktop_.put_front(9, *c.window);
        desktop_.monitor = c.monitor ? std::optional(kMonitor) : std::nullopt;
        auto tool = classify_foreground(desktop_);
        // Must stop the test on a mismatch, since the lines below dereference the expected kind
        // and the window's image.
        ASSERT_EQ(tool.has_value(), c.kind.has_value());
        if (tool) {
            EXPECT_EQ(tool->kind, *c.kind);
            EXPECT_EQ(tool->image, *c.window->image);
        }
    }
    // The whole name has to match: spaces and inner dots may be part of a listed name, but
    // "flameshot.ex" fails although it begins with the listed "flameshot".
    EXPECT_TRUE(is_capture_tool_image("mail.ru cloud.exe"));
    EXPECT_FALSE(is_capture_tool_image("flameshot.ex"));
}

// Steps the clock by hand and counts log lines after each stage, so an extra line on an unchanged
// tick shows up as a wrong total.
TEST_F(WindowRules, PauseLogsOneLinePerChangeAndShapedEndsAfterTwentySeconds) {
    logging::LogCapture log;
    auto lines = [&] { return log.matching("[CAPTURE_TOOL]"); };
    desktop_.put_front(9, {.image = "snippingtool.exe"});
    EXPECT_TRUE(update_capture_tool_pause(state_, desktop_));
    // Well past the 20 seconds that end a Shaped pause; a Known tool has no such limit and adds no
    // second line.
    desktop_.clock += 30s;
    EXPECT_TRUE(update_capture_tool_pause(state_, desktop_));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("[CAPTURE_TOOL] Known(\"snippingtool.exe\") in front — window management paused"),
              std::string::npos);
    desktop_.game_in_front();
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("[CAPTURE_TOOL] gone — window management resumed"), std::string::npos);

    // Shaped: paused below 20 whole seconds, then one line and ordinary.
    desktop_.put_front(10, {.image = "vlc", .topmost = true, .rect = kMonitor});
    // The clock stands at 30 s, and the first tool was seen at 0 s. Still being paused here shows
    // that the ordinary ticks before it cleared the timer.
    EXPECT_TRUE(update_capture_tool_pause(state_, desktop_));
    desktop_.clock += 19999ms;
    EXPECT_TRUE(update_capture_tool_pause(state_, desktop_));
    // Now exactly 20000 ms since this window was first seen, which already counts as past the
    // limit.
    desktop_.clock += 1ms;
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    // Four so far: the first pause, its end, the Shaped pause and its expiry. The repeated call
    // after the expiry adds none.
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_NE(lines()[3].find("[CAPTURE_TOOL] Shaped(\"vlc\") stayed in front past 20s — treated as an ordinary "
                              "fullscreen window"),
              std::string::npos);
    // A listed tool after it pauses again; the timer runs on from the first
    // capture-like tick, so a Shaped window after that is ordinary at once.
    desktop_.put_front(9, {.image = "snippingtool.exe"});
    EXPECT_TRUE(update_capture_tool_pause(state_, desktop_));
    desktop_.put_front(10, {.image = "vlc", .topmost = true, .rect = kMonitor});
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    // Line five is the new pause for the listed tool, line six the change back once the Shaped
    // window is met with its 20 seconds already used up.
    EXPECT_EQ(lines().size(), 6u);
    // An ordinary tick clears the timer without a line.
    desktop_.browser_in_front();
    EXPECT_FALSE(update_capture_tool_pause(state_, desktop_));
    EXPECT_EQ(lines().size(), 6u);
    EXPECT_FALSE(state_.capture_seen_since);
}

// Covers the hide count from start to finish: it starts after the grace, hides on the third tick,
// stops while hidden and returns to zero when the game is back in front.
TEST_F(WindowRules, MeterHidesOnTheThirdQualifyingTickAndComesBack) {
    set("vavUzuve.followGameWindow", "true");
    auto& meter = main();
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.browser_in_front();
    // Start-up grace: the first 20 ticks leave the meter alone.
    for (uint64_t n = 1; n <= 20; ++n) tick(n);
    EXPECT_TRUE(meter.state.visible);
    // Ticks within the grace are not counted either, so hiding needs three full ticks after it:
    // 21, 22 and 23.
    EXPECT_EQ(state_.hide_delay, 0u);
    tick(21);
    tick(22);
    EXPECT_TRUE(meter.state.visible);
    EXPECT_EQ(state_.hide_delay, 2u);
    tick(23);
    EXPECT_FALSE(meter.state.visible);
    EXPECT_TRUE(state_.meter_auto_hidden);
    // Hidden ticks count no further.
    tick(24);
    EXPECT_EQ(state_.hide_delay, 3u);
    // No window in front (the browser closed, the window manager focused
    // none): nothing came to the front, so it stays hidden.
    desktop_.front.reset();
    // The tick number is repeated on purpose; what matters is the changed foreground.
    tick(24);
    EXPECT_FALSE(meter.state.visible);

    // The game in front: back on the next tick, with "force-resize".
    desktop_.game_in_front();
    // Both flags are cleared so that finding the meter above afterwards proves it was raised
    // during this tick.
    meter.above = meter.state.above = false;
    tick(25);
    EXPECT_TRUE(meter.state.visible);
    EXPECT_TRUE(meter.above);
    EXPECT_FALSE(state_.meter_auto_hidden);
    EXPECT_EQ(state_.hide_delay, 0u);
    // Exactly one event in the whole run so far: hiding sends none, coming back sends this one.
    EXPECT_EQ(events_, std::vector<std::string>{"force-resize null"});

    // One of our windows in front keeps it, and so does no window in front
    // after it (one of our tools closed).
    desktop_.own_in_front();
    // Six ticks are twice what hiding takes, so a wrongly running count would have hidden the
    // meter by now.
    for (uint64_t n = 26; n < 32; ++n) tick(n);
    EXPECT_TRUE(meter.state.visible);
    desktop_.front.reset();
    for (uint64_t n = 32; n < 38; ++n) tick(n);
    EXPECT_TRUE(meter.state.visible) << "hidden while no window was in front";
}

TEST_F(WindowRules, GateSwitchesAndTheUsersChoices) {
    auto& meter = main();
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.browser_in_front();

    // Following off: idle.
    for (uint64_t n = 30; n < 40; ++n) tick(n);
    EXPECT_TRUE(meter.state.visible);

    // "tools.meterHidden" idles the rule, even while auto-hidden.
    set("vavUzuve.followGameWindow", "true");
    set("tools.meterHidden", "true");
    // Sets up the auto-hidden state by hand, to show that the user's own hiding wins over the
    // rule's wish to bring the meter back.
    state_.meter_auto_hidden = true;
    meter.state.visible = false;
    tick(40);
    EXPECT_FALSE(meter.state.visible);
    EXPECT_TRUE(events_.empty());

    // Following switched off while auto-hidden: brought back, then idle.
    set("tools.meterHidden", "false");
    set("vavUzuve.followGameWindow", "false");
    tick(41);
    EXPECT_TRUE(meter.state.visible);
    EXPECT_FALSE(state_.meter_auto_hidden);
    // The return sends its one event even though following is already off.
    EXPECT_EQ(events_.size(), 1u);
    meter.calls.clear();
    tick(42);
    EXPECT_TRUE(meter.calls.empty());

    // A show request holds until the game was in front once.
    set("vavUzuve.followGameWindow", "true");
    meter_show_request().store(true);
    // Again far more than three ticks; only the pending request keeps the meter visible.
    for (uint64_t n = 50; n < 60; ++n) tick(n);
    EXPECT_TRUE(meter.state.visible);
    desktop_.game_in_front();
    // Seeing the game in front uses up the request, so the next three ticks with the browser, 61
    // to 63, hide the meter as usual.
    tick(60);
    EXPECT_FALSE(meter_show_request().load());
    desktop_.browser_in_front();
    for (uint64_t n = 61; n < 64; ++n) tick(n);
    EXPECT_FALSE(meter.state.visible);

    // Paused with the game running: untouched.
    desktop_.put_front(9, {.image = "flameshot"});
    // The number of calls is compared because a hide or show that ended in the same state would
    // not be seen otherwise.
    const auto before = meter.calls.size();
    EXPECT_TRUE(tick(64));
    EXPECT_EQ(meter.calls.size(), before);
    EXPECT_TRUE(state_.meter_auto_hidden);

    // The game closed: paused or not, the auto-hidden meter comes back.
    desktop_.game.reset();
    // The capture tool is still in front, so this tick is paused too: a missing game window counts
    // for more than the pause.
    tick(65);
    EXPECT_TRUE(meter.state.visible);
}

// No game window is set, so the game counts as closed throughout. The two halves differ in the
// auto-hidden mark: without it a minimised meter is the user's choice and is left alone.
TEST_F(WindowRules, GameClosedLeavesAUserMinimisedMeterMinimised) {
    set("vavUzuve.followGameWindow", "true");
    auto& meter = main();
    // Sets both the state the rules are shown and the fake window's own flag, so that the two
    // agree before the tick.
    meter.state.minimised = meter.is_minimised = true;
    desktop_.browser_in_front();
    tick(30);
    EXPECT_TRUE(meter.is_minimised);
    EXPECT_TRUE(events_.empty());
    // Auto-hidden instead: shown.
    state_.meter_auto_hidden = true;
    tick(31);
    EXPECT_FALSE(meter.is_minimised);
    EXPECT_EQ(events_.size(), 1u);
}

// Walks one set of panels through the changes of foreground, settings and game window. Each stage
// starts from the visibility the one before left behind, so stages cannot be reordered freely.
TEST_F(WindowRules, PanelsFollowWhoIsInFront) {
    logging::LogCapture log;
    set("assist.enabled", "true");
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.game_in_front();
    // No panel open: only the target-stats panel is asked for.
    pvp_panel_ = true;
    tick(21);
    EXPECT_EQ(ensured_, std::vector<size_t>{kTargetStatsPanel});
    EXPECT_TRUE(fitted_.empty());

    for (size_t i = 0; i < kAssistPanels.size(); ++i) {
        auto& panel = host_.open(std::string(kAssistPanels[i].label), 0x100 + i);
        // Starts hidden, so each panel found visible later was shown by the rule.
        panel.state.visible = panel.shown = false;
    }
    // Every page but the ally cooldowns' has something to show; the PvP
    // tool is off, so its target-stats panel goes.
    for (const auto& panel : kAssistPanels) content_.insert(std::string(panel.kind));
    content_.erase("allyCooldown");
    pvp_panel_ = false;
    tick(22);
    EXPECT_EQ(host_.destroyed, std::vector<std::string>{"combatAssistTargetStats"});
    EXPECT_FALSE(host_.windows.contains("combatAssistTargetStats"));
    // Indexes 0 to 5 are enabled and have content. Below, 6 is hidden for lack of content, while 8
    // and 9 have content but are not enabled by "assist.enabled" alone. Index 7 is left out
    // because its window was destroyed and subscripting would add an empty one.
    for (size_t i = 0; i <= 5; ++i) EXPECT_TRUE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);
    for (size_t i : {6, 8, 9}) EXPECT_FALSE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);
    EXPECT_EQ(log.matching("action=show").size(), 6u);
    EXPECT_NE(log.matching("action=show")[0].find(
                  "[ASSIST_WINDOW] panel=cooldown action=show game_fg=true ours_fg=false meter_fg=false unlocked=true"),
              std::string::npos);
    // Nine fits against six shown panels: hidden panels are fitted as well.
    EXPECT_EQ(fitted_.size(), 9u);
    // With content, the ally cooldown panel joins the others on the next tick, which is why seven
    // panels are hidden below instead of six.
    content_.insert("allyCooldown");

    // A panel with the focus keeps them up while a browser is in front.
    desktop_.browser_in_front();
    host_.windows["combatAssistBuff"].state.focused = true;
    tick(23);
    EXPECT_TRUE(host_.windows["combatAssistCd"].state.visible);
    host_.windows["combatAssistBuff"].state.focused = false;
    // One tick is enough here; panels have no three-tick delay like the meter's.
    tick(24);
    for (size_t i = 0; i <= 6; ++i) EXPECT_FALSE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);
    EXPECT_EQ(log.matching("action=hide").size(), 7u);

    // Shown again; no window in front leaves them as they are, shown or
    // hidden (nothing else came to the front).
    desktop_.game_in_front();
    tick(25);
    desktop_.front.reset();
    // Clearing the front window does not clear this flag, and the game would still count as being
    // in front.
    desktop_.game_front = false;
    tick(25);
    for (size_t i = 0; i <= 6; ++i) EXPECT_TRUE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);
    desktop_.browser_in_front();
    tick(25);
    desktop_.front.reset();
    tick(25);
    for (size_t i = 0; i <= 6; ++i) EXPECT_FALSE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);
    // Then a capture tool in front hides them all.
    desktop_.game_in_front();
    tick(25);
    desktop_.put_front(9, {.image = "gnome-screenshot"});
    tick(26);
    for (size_t i = 0; i <= 6; ++i) EXPECT_FALSE(host_.windows[std::string(kAssistPanels[i].label)].state.visible);

    // Assist flags count only when exactly "true".
    desktop_.game_in_front();
    tick(27);
    set("assist.enabled", "TRUE");
    tick(28);
    EXPECT_FALSE(host_.windows["combatAssistCd"].state.visible);

    // The game window gone: every visible panel hides, enabled or not.
    set("assist.enabled", "true");
    tick(29);
    EXPECT_TRUE(host_.windows["combatAssistCd"].state.visible);
    // The game flag still says it is in front, but without a game window that does not keep the
    // panels up.
    desktop_.game.reset();
    tick(31);
    EXPECT_FALSE(host_.windows["combatAssistCd"].state.visible);
    // A minimised panel reported invisible is left alone.
    auto& cd = host_.windows["combatAssistCd"];
    // Minimised and already invisible from the step before: hiding it again would be a needless
    // call, so none is expected.
    cd.state.minimised = cd.is_minimised = true;
    cd.calls.clear();
    tick(32);
    EXPECT_TRUE(cd.calls.empty());
    // ... and restored when wanted.
    desktop_.game = WindowRect{0, 0, 1600, 900};
    cd.state.visible = true;
    tick(33);
    EXPECT_FALSE(cd.is_minimised);
}

// The setting and the content are in place from the start, so the mode is the one thing that
// changes between ticks. The teams are pushed only once the panel is wanted.
TEST_F(WindowRules, PvpTeamsPanelNeedsThePvpTargetMode) {
    set("assist.enabled", "true");
    set("assist.pvpTeams", "true");
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.game_in_front();
    auto& teams = host_.open("combatAssistPvpTeams", 0x200);
    content_.insert("pvpTeams");
    tick(21);
    EXPECT_FALSE(teams.state.visible);
    EXPECT_TRUE(pushed_.empty());
    pvp_mode_ = true;
    tick(22);
    EXPECT_TRUE(teams.state.visible);
    EXPECT_EQ(pushed_, std::vector<std::string>{"combatAssistPvpTeams"});
    pvp_mode_ = false;
    tick(23);
    EXPECT_FALSE(teams.state.visible);
}

// A panel lets clicks through when it is locked or has nothing to show. With the lock missing it
// counts as unlocked, so content makes it take clicks; an empty panel passes them even with the
// lock at "false".
TEST_F(WindowRules, ClickThroughFollowsLockAndContent) {
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.game_in_front();
    struct Case {
        const char* lock;  // nullptr: missing
        bool content;
        bool passes;
    };
    for (const auto& c : {Case{nullptr, true, false}, Case{nullptr, false, true}, Case{"true", true, true},
                          Case{"false", true, false}, Case{"false", false, true}}) {
        SCOPED_TRACE(std::string(c.lock ? c.lock : "missing") + (c.content ? " content" : " empty"));
        // Removes the lock left by the row before, so that a missing key is really missing.
        // "assist.enabled" is absent too, which shows that click-through does not depend on the
        // panel being enabled.
        settings_->clear_all();
        if (c.lock) set("assist.locked", c.lock);
        content_.clear();
        if (c.content) content_.insert("buff");
        auto& panel = host_.open("combatAssistBuff", 0x300);
        // Starts from the opposite value, so a match afterwards can only come from the rule.
        panel.passes = !c.passes;
        tick(21);
        EXPECT_EQ(panel.passes, c.passes);
        // Nothing posted once it matches.
        panel.calls.clear();
        tick(22);
        EXPECT_TRUE(panel.calls.empty());
    }
}

// Checks the work done only on certain tick numbers: asking for keep-above again on multiples of
// five, and status lines on multiples of 30.
TEST_F(WindowRules, KeepAboveEveryFifthTickAndStatusLines) {
    logging::LogCapture log;
    set("assist.enabled", "true");
    // Locked panels with content: shown, and still click-through.
    set("assist.locked", "true");
    content_ = {"cooldown", "notify"};
    desktop_.game = WindowRect{0, 0, 1600, 900};
    desktop_.game_in_front();
    auto& cd = host_.open("combatAssistCd", 0x400);
    cd.state.above = true;
    // Already what a locked panel should have, so no click-through change gets into the call list
    // checked below.
    cd.passes = true;
    auto& notify = host_.open("combatAssistNotify", 0x401);
    notify.state.visible = false;
    notify.passes = true;
    auto& meter = main();
    meter.state.above = false;
    for (uint64_t n = 21; n <= 24; ++n) tick(n);
    EXPECT_TRUE(cd.calls.empty());
    EXPECT_TRUE(meter.calls.empty() || meter.calls == std::vector<std::string>{"above"});
    meter.calls.clear();
    tick(25);  // keep-above still held: nothing to ask again
    EXPECT_TRUE(cd.calls.empty());
    EXPECT_TRUE(log.matching("restore_topmost").empty());
    cd.state.above = false;
    // Keep-above is lost after tick 25, but 29 is no multiple of five, so the request waits for
    // tick 30.
    tick(29);
    EXPECT_TRUE(cd.calls.empty());
    tick(30);
    EXPECT_EQ(cd.calls, std::vector<std::string>{"above"});
    EXPECT_EQ(log.matching("[ASSIST_WINDOW] panel=cooldown action=restore_topmost").size(), 1u);

    // The meter: every 5th unpaused tick when it lost keep-above.
    meter.calls.clear();
    tick(31);
    EXPECT_TRUE(meter.calls.empty());
    tick(35);
    EXPECT_EQ(meter.calls, std::vector<std::string>{"above"});
    desktop_.put_front(9, {.image = "kooha"});
    meter.calls.clear();
    // A multiple of five on which the meter would be raised, were it not for the pause.
    tick(40);
    EXPECT_TRUE(meter.calls.empty());
    desktop_.game_in_front();

    // Status lines: multiples of 30 with the debug file on, one per open panel.
    EXPECT_TRUE(log.matching("want_visible=").empty());
    debug_ = true;
    tick(59);
    EXPECT_TRUE(log.matching("want_visible=").empty());
    tick(60);
    const auto lines = log.matching("want_visible=");
    // One line each for the cooldown and notify panels; the meter is open too but gets none.
    ASSERT_EQ(lines.size(), 2u);
    // The values follow from the steps above: "assist.locked" gives unlocked=false and
    // click_through=true, and the keep-above flag cleared before tick 29 gives topmost=false.
    EXPECT_NE(lines[0].find("[ASSIST_WINDOW] panel=cooldown enabled=true unlocked=false game_fg=true ours_fg=false "
                            "meter_fg=false visible=true minimized=false topmost=false want_visible=true "
                            "content=true click_through=true position=Some((0, 0)) size=Some(0x0)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("panel=notify enabled=false"), std::string::npos);
}

}  // namespace
}  // namespace overlay
