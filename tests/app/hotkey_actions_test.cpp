/*
 * Checks how key texts turn into bindings and what each hotkey action number does to a headless
 * app. The binding tests publish through process-wide slots, where a helper thread or a status
 * stored by hand may play the answering side. The action tests run on fake windows and then look
 * at the events sent, the stored settings and the window state. The slots and the overlay locks
 * outlive a test, so the fixtures reset them before and after each one.
 */
#include "app/hotkey_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/forwarding_app.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "common/json.h"
#include "config/settings.h"
#include "overlay/alt_click_listener.h"
#include "overlay/fake_window_host.h"
#include "overlay/overlay_locks.h"
#include "overlay/overlay_window.h"
#include "platform/hotkeys.h"
#include "store/data_storage.h"

namespace app {
namespace {

using platform::HotkeyBinding;

// A binding is a modifier sum and a key code: the cases in these tests show Alt as 1, Ctrl as 2,
// Shift as 4 and Win as 8. So {2, 0x52} is Ctrl+R and {6, 0x4D} is Ctrl+Shift+M.
TEST(StartupHotkeyBindings, WithoutSettingsTheSevenDefaultsAreBound) {
    testing::TempFolder folder;
    config::Settings settings(folder.path() / config::kSettingsFileName);
    const platform::HotkeyBindings b = startup_hotkey_bindings(settings);
    EXPECT_EQ(b.reload, (HotkeyBinding{2, 0x52}));
    EXPECT_EQ(b.toggle, (HotkeyBinding{2, 0x54}));
    EXPECT_EQ(b.pause, (HotkeyBinding{2, 0x51}));
    EXPECT_EQ(b.lock, (HotkeyBinding{2, 0x4C}));
    EXPECT_EQ(b.copy_dps, (HotkeyBinding{2, 0x5A}));
    EXPECT_EQ(b.minimap_lock, (HotkeyBinding{2, 0x4D}));
    EXPECT_EQ(b.minimap_toggle, (HotkeyBinding{6, 0x4D}));
}

// A stored empty text is not the same as no setting: without one copy_dps is Ctrl+Z, with "" it is
// unbound.
TEST(StartupHotkeyBindings, ATextThatGivesNoBindingFallsBackOrUnbinds) {
    const HotkeyBinding unbound{};
    const struct {
        const char* key;
        const char* text;
        HotkeyBinding platform::HotkeyBindings::*action;
        HotkeyBinding expected;
    } cases[] = {
        // Toggle, pause and lock fall back to their Ctrl letter.
        {"vavUzuve.toggleWindowHotkey", "", &platform::HotkeyBindings::toggle, {2, 0x54}},
        {"vavUzuve.toggleWindowHotkey", "Ctrl+Shift", &platform::HotkeyBindings::toggle, {2, 0x54}},
        {"vavUzuve.pauseHotkey", "P", &platform::HotkeyBindings::pause, {2, 0x51}},
        {"vavUzuve.lockHotkey", "Ctrl+F13", &platform::HotkeyBindings::lock, {2, 0x4C}},
        // The others are then not bound at all, not set to their default.
        {"vavUzuve.hotkey", "nonsense", &platform::HotkeyBindings::reload, unbound},
        {"vavUzuve.copyDpsHotkey", "", &platform::HotkeyBindings::copy_dps, unbound},
        {"vavUzuve.minimapLockHotkey", "Alt", &platform::HotkeyBindings::minimap_lock, unbound},
        {"vavUzuve.minimapHotkey", "M", &platform::HotkeyBindings::minimap_toggle, unbound},
        // A stored text that parses is used as it stands.
        {"vavUzuve.hotkey", "Alt+F5", &platform::HotkeyBindings::reload, {1, 116}},
        {"vavUzuve.toggleWindowHotkey", "Ctrl+Shift+H", &platform::HotkeyBindings::toggle, {6, 0x48}},
    };
    for (const auto& c : cases) {
        testing::TempFolder folder;
        config::Settings settings(folder.path() / config::kSettingsFileName);
        ASSERT_TRUE(settings.set_setting(c.key, c.text));
        EXPECT_EQ(startup_hotkey_bindings(settings).*(c.action), c.expected) << c.key << " = \"" << c.text << '"';
    }
}

// Stands in for the hotkey thread: takes one publication and registers
// every bound action, so the test sees which bindings were published.
class RegisteringThread {
public:
    // Polling starts here, so the object has to exist before the call that publishes and then
    // waits. The five second limit lets join() return even if nothing is ever published.
    RegisteringThread() {
        thread_ = std::thread([this] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto pending = platform::take_pending_hotkey_bindings()) {
                    // Written without a lock; the join makes it visible to the test, so read it
                    // only after join().
                    taken = pending->second;
                    const auto& b = pending->second;
                    // The status carries the number of the publication it answers, since
                    // rebind_hotkeys ignores a status older than its own. A flag is true where the
                    // key is not 0, so an unbound action reports false.
                    platform::store_hotkey_status(
                        pending->first, {b.reload.key != 0, b.toggle.key != 0, b.pause.key != 0, b.lock.key != 0,
                                         b.copy_dps.key != 0, b.minimap_lock.key != 0, b.minimap_toggle.key != 0});
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~RegisteringThread() { join(); }
    // Tests join early to read the result and the destructor joins again, hence the check.
    // Destroying a std::thread that is still joinable would terminate the process.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    platform::HotkeyBindings taken;

private:
    std::thread thread_;
};

class RebindHotkeysTest : public ::testing::Test {
protected:
    RebindHotkeysTest() { platform::reset_hotkey_slots_for_tests(); }
    ~RebindHotkeysTest() override { platform::reset_hotkey_slots_for_tests(); }

    testing::TempFolder folder;
    config::Settings settings{folder.path() / config::kSettingsFileName};
};

// Each row of bindings runs reload, toggle, pause, lock, copy_dps, minimap_lock, minimap_toggle.
// Unlike at startup, an empty toggle text unbinds here instead of giving Ctrl+T; lock alone keeps
// its fallback.
TEST_F(RebindHotkeysTest, OptionalTextsComeFromTheArgumentThenTheSettingsThenTheDefaults) {
    const HotkeyBinding unbound{};
    const struct {
        const char* what;
        std::map<std::string, std::string> stored;
        // The first three texts are in every case; the four after them are optional, and a given
        // "" counts as given. In the last case the two empty mini map texts unbind rather than
        // reach the defaults.
        HotkeyTexts texts;
        platform::HotkeyBindings expected;
    } cases[] = {
        {"no settings: the defaults; lock falls back to Ctrl+L",
         {},
         {"Ctrl+R", "Ctrl+T", "Ctrl+Q"},
         {{2, 0x52}, {2, 0x54}, {2, 0x51}, {2, 0x4C}, {2, 0x5A}, {2, 0x4D}, {6, 0x4D}}},
        {"an empty toggle and an invalid pause unbind them",
         {},
         {"Ctrl+R", "", "Q"},
         {{2, 0x52}, unbound, unbound, {2, 0x4C}, {2, 0x5A}, {2, 0x4D}, {6, 0x4D}}},
        {"absent optional texts are read from the settings",
         {{"vavUzuve.lockHotkey", "Alt+K"},
          {"vavUzuve.copyDpsHotkey", ""},
          {"vavUzuve.minimapHotkey", "Ctrl+F1"},
          {"vavUzuve.minimapLockHotkey", "Shift+NUM+"}},
         {"", "", ""},
         {unbound, unbound, unbound, {1, 0x4B}, unbound, {4, 107}, {2, 112}}},
        {"given optional texts win over the settings; an invalid lock still binds Ctrl+L",
         {{"vavUzuve.lockHotkey", "Alt+K"}, {"vavUzuve.copyDpsHotkey", "Alt+C"}},
         {"Ctrl+R", "Ctrl+T", "Ctrl+Q", "nonsense", "Win+D", "", ""},
         {{2, 0x52}, {2, 0x54}, {2, 0x51}, {2, 0x4C}, {8, 0x44}, unbound, unbound}},
    };
    for (const auto& c : cases) {
        platform::reset_hotkey_slots_for_tests();
        testing::TempFolder own;
        config::Settings stored(own.path() / config::kSettingsFileName);
        for (const auto& [key, value] : c.stored) ASSERT_TRUE(stored.set_setting(key, value));

        // Started first because rebind_hotkeys blocks until a status arrives or its wait runs out.
        RegisteringThread thread;
        const platform::HotkeyRegistration answer = rebind_hotkeys(stored, c.texts, std::chrono::seconds(5));
        thread.join();
        EXPECT_EQ(thread.taken, c.expected) << c.what;
        const auto& e = c.expected;
        EXPECT_EQ(answer, (platform::HotkeyRegistration{e.reload.key != 0, e.toggle.key != 0, e.pause.key != 0,
                                                        e.lock.key != 0, e.copy_dps.key != 0,
                                                        e.minimap_lock.key != 0, e.minimap_toggle.key != 0}))
            << c.what;
        // The command never writes the settings.
        EXPECT_EQ(stored.all_settings().size(), c.stored.size()) << c.what;
    }
}

// The number stored with a status decides: 1'000'000 lies above this publication's, so the status
// is accepted though it was stored before the call. Only pause is set, which the three texts alone
// would not produce, so the answer must be the stored one.
TEST_F(RebindHotkeysTest, ANewerStatusIsTakenAnOlderOneIsNot) {
    platform::HotkeyRegistration newer;
    newer.pause = true;
    platform::store_hotkey_status(1'000'000, newer);
    EXPECT_EQ(rebind_hotkeys(settings, {"Ctrl+R", "Ctrl+T", "Ctrl+Q"}), newer);

    // A status older than the publication is not an answer: all false after the wait.
    platform::store_hotkey_status(0, newer);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rebind_hotkeys(settings, {"Ctrl+R", "Ctrl+T", "Ctrl+Q"}, std::chrono::milliseconds(60)),
              platform::HotkeyRegistration{});
    // Returning early with all false would look the same, so the time shows that the whole wait
    // was used.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    // The bindings stay published for the thread.
    EXPECT_TRUE(platform::take_pending_hotkey_bindings());
}

// No thread ever stores a status, so the command runs out its wait of at least 500 ms and still
// answers successfully, with every flag false.
TEST_F(RebindHotkeysTest, SetHotkeysWithoutAThreadAnswersSevenFalse) {
    HeadlessApp app{folder.path()};
    auto state = std::make_shared<AppState>();
    state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
    app.manage<AppState>(state);
    const auto started = std::chrono::steady_clock::now();
    auto invoked = testing::invoke(app, "set_hotkeys", R"({"reload":"Ctrl+R","toggle":"","pause":"Ctrl+Q"})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "it waits for the thread";
    ASSERT_TRUE(invoked.dispatched);
    // Two layers: the optional says that an answer came, the Result inside it that the command
    // succeeded.
    ASSERT_TRUE(invoked.answer && *invoked.answer);
    EXPECT_EQ(**invoked.answer,
              R"({"reload":false,"toggle":false,"pause":false,"lock":false,"copy_dps":false,)"
              R"("minimap_lock":false,"minimap_toggle":false})");
    EXPECT_TRUE(state->settings->all_settings().empty());

    auto refused = testing::invoke(app, "set_hotkeys", R"({"reload":"Ctrl+R","toggle":1,"pause":"Ctrl+Q"})");
    ASSERT_TRUE(refused.answer);
    EXPECT_FALSE(*refused.answer);
}

// A headless core whose windows are the fake host's.
class HotkeyHostedApp final : public testing::ForwardingApp {
public:
    explicit HotkeyHostedApp(const std::filesystem::path& folder) : ForwardingApp(folder) {}
    // The lock operations may have started the Alt-click listener for it.
    ~HotkeyHostedApp() override { overlay::stop_alt_click_listener(*this); }
    std::vector<std::string> window_labels() override { return host.window_labels(); }
    std::optional<platform::WindowState> window_state(std::string_view label) override {
        return host.window_state(label);
    }
    Status with_window(std::string_view label, std::function<void(platform::NativeWindow&)> step) override {
        return host.with_window(label, std::move(step));
    }
    Status evaluate_script(std::string_view label, std::string_view script) override {
        return host.evaluate_script(label, script);
    }

    // A derived destructor's body runs before its members go, so the listener is stopped while
    // host still exists.
    overlay::testing::FakeWindowHost host;
};

class HotkeyActionsTest : public ::testing::Test {
protected:
    HotkeyActionsTest() {
        overlay::reset_overlay_locks_for_tests();
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        state->store = store::new_data_storage();
        state->calculator.value = analysis::new_dps_calculator(state->store, nullptr, nullptr, nullptr);
        // The app shares this state, so a test can prepare settings through it and read back what
        // an action stored.
        app.manage<AppState>(state);
    }
    ~HotkeyActionsTest() override { overlay::reset_overlay_locks_for_tests(); }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : app.inner.events()) names.push_back(event.name);
        return names;
    }
    // Empty if the key was never stored, which the tests tell apart from a stored "false".
    std::optional<std::string> setting(const std::string& key) const { return state->settings->get_setting(key); }

    // Order matters: app is built from folder.path(), and as members go in reverse the folder is
    // removed only after the app.
    testing::TempFolder folder;
    HotkeyHostedApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// Order counts: the pages hear of the reset before they get the empty view. With no boss the HP is
// -1, not 0.
TEST_F(HotkeyActionsTest, ReloadResetsAndSendsAnEmptyMeterView) {
    run_hotkey_action(app, 1);
    const auto events = app.inner.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "combat-reset");
    EXPECT_EQ(events[0].payload_json, "null");
    EXPECT_EQ(events[1].name, "dps-update");
    const auto view = common::json::Json::parse(events[1].payload_json);
    EXPECT_TRUE(view["map"].empty()) << events[1].payload_json;
    EXPECT_EQ(view["targetMode"], "bossTargets");
    EXPECT_EQ(view["bossHp"], -1);
}

// Actions 3, 4 and 5 each send one event, in that order; 0 and 8 lie outside 1 to 7 and add none.
TEST_F(HotkeyActionsTest, PageEventsAndUnknownActions) {
    for (int action : {3, 4, 5, 0, 8}) run_hotkey_action(app, action);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"pause-toggle", "lock-toggle", "copy-team-dps"}));
}

TEST_F(HotkeyActionsTest, ToggleHidesAVisibleMeterAndShowsAHiddenOne) {
    run_hotkey_action(app, 2);  // no window: nothing
    EXPECT_FALSE(setting("tools.meterHidden"));

    auto& main = app.host.open("main");
    run_hotkey_action(app, 2);
    // The action posts its window work, so it must be run before shown is checked.
    app.host.run_posted();
    EXPECT_EQ(setting("tools.meterHidden"), "true");
    EXPECT_FALSE(overlay::meter_show_request().load());
    EXPECT_FALSE(main.shown);

    main.state.visible = false;
    run_hotkey_action(app, 2);
    app.host.run_posted();
    EXPECT_EQ(setting("tools.meterHidden"), "false");
    EXPECT_TRUE(overlay::meter_show_request().load());
    EXPECT_TRUE(main.shown);
}

// One locked visible overlay is enough for a press to unlock all the visible ones; they are locked
// only if none of them was. Hidden ones keep their setting. Bosses "true" and party "false", both
// visible, therefore both end "false".
TEST_F(HotkeyActionsTest, SmallOverlayLockTogglesEveryVisibleOne) {
    const struct {
        const char* what;
        bool minimal;
        std::vector<std::string> visible;  // bosses, party, pet map
        std::optional<std::string> bosses_after;
        std::optional<std::string> party_after;
    } cases[] = {
        {"locked and unlocked visible: both unlocked", false, {"tool_bosses", "tool_party"}, "false", "false"},
        {"none visible: nothing", false, {}, "true", "false"},
        {"minimal mode: nothing", true, {"tool_bosses", "tool_party"}, "true", "false"},
        {"only bosses visible: only bosses changes", false, {"tool_bosses"}, "false", "false"},
    };
    for (const auto& c : cases) {
        // Windows and settings last across cases, and a case flips locks, so each starts from
        // bosses locked and party unlocked.
        app.host.windows.clear();
        ASSERT_TRUE(state->settings->set_setting("tools.bosses.locked", "true"));
        ASSERT_TRUE(state->settings->set_setting("tools.party.locked", "false"));
        ASSERT_TRUE(state->settings->set_setting("vavUzuve.minimalMode", c.minimal ? "true" : "false"));
        // A fake window opens visible, so both are hidden first and the case's labels shown again.
        app.host.open("tool_bosses").state.visible = false;
        app.host.open("tool_party").state.visible = false;
        for (const auto& label : c.visible) app.host.windows[label].state.visible = true;
        run_hotkey_action(app, 6);
        app.host.run_posted();
        EXPECT_EQ(setting("tools.bosses.locked"), c.bosses_after) << c.what;
        EXPECT_EQ(setting("tools.party.locked"), c.party_after) << c.what;
    }

    // Pressed again with both visible and unlocked: both locked, the pet map too.
    app.host.windows.clear();
    // Party needs no reset: the last case had it hidden and left it "false".
    ASSERT_TRUE(state->settings->set_setting("tools.bosses.locked", "false"));
    app.host.open("tool_bosses");
    app.host.open("tool_party");
    // Its lock was never stored here, which counts as unlocked, so the press locks it with the
    // others.
    app.host.open("petMapOverlay");
    run_hotkey_action(app, 6);
    EXPECT_EQ(setting("tools.bosses.locked"), "true");
    EXPECT_EQ(setting("tools.party.locked"), "true");
    EXPECT_EQ(setting("petMap.overlay.locked"), "true");
    run_hotkey_action(app, 6);
    EXPECT_EQ(setting("petMap.overlay.locked"), "false");
}

TEST_F(HotkeyActionsTest, MiniMapShowHideFlipsTheSwitchInOrder) {
    // Each press runs on the blocking pool: wait for each flip before the
    // next press, since an early "true" is also what the first press leaves.
    const auto flips_to = [&](const char* expected) {
        run_hotkey_action(app, 7);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A setting never stored compares unequal to the text, so the first press is waited for
        // too.
        while (setting("petMap.overlay.enabled") != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return setting("petMap.overlay.enabled");
    };
    // Three presses from off: on, off, on.
    EXPECT_EQ(flips_to("true"), "true");
    EXPECT_EQ(flips_to("false"), "false");
    EXPECT_EQ(flips_to("true"), "true");
}

}  // namespace
}  // namespace app
