#include "app/hotkey_actions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/invoke_helper.h"
#include "config/settings.h"
#include "platform/hotkeys.h"

namespace app {
namespace {

using platform::HotkeyBinding;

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

}  // namespace
}  // namespace app
