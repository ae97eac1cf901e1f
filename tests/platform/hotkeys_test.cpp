/*
 * Checks how hotkey text becomes a binding, and how bindings are handed over between a publisher
 * and a taker. The first test runs a table of texts through the parser; a binding pairs a modifier
 * mask with a key code, and an empty optional means the text gives none. The second publishes
 * twice and takes once, over state that outlives a single call, so it empties that state before it
 * starts.
 */
#include "platform/hotkeys.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The rows fix the modifier bits: Alt 1, Ctrl 2, Shift 4, Win or Super 8. Ctrl+Shift is therefore
// 6 and Alt+Win 9, while Ctrl+Ctrl stays 2 because a repeated modifier sets the same bit again.
TEST(ParseHotkey, ReadsTheTextAsTheSettingsPageWritesIt) {
    const struct {
        const char* text;
        std::optional<HotkeyBinding> expected;
    } cases[] = {
        {"Ctrl+Shift+M", HotkeyBinding{6, 0x4D}},
        {"  ctrl + shift + m  ", HotkeyBinding{6, 0x4D}},
        {"Control+r", HotkeyBinding{2, 0x52}},
        {"Alt+F5", HotkeyBinding{1, 116}},
        {"Ctrl+F12", HotkeyBinding{2, 123}},
        {"Alt+Win+Z", HotkeyBinding{9, 0x5A}},
        {"Super+1", HotkeyBinding{8, 0x31}},
        {"Ctrl+Ctrl+A", HotkeyBinding{2, 0x41}},
        {"Ctrl+A+B", HotkeyBinding{2, 0x42}},  // a later key replaces an earlier one
        // The plus key: as the last token, alone after a modifier.
        {"Ctrl+", HotkeyBinding{2, 187}},
        {"Ctrl++", HotkeyBinding{2, 187}},
        {"Ctrl++A", HotkeyBinding{2, 0x41}},
        {"Ctrl+Shift+", HotkeyBinding{6, 187}},
        {"Ctrl+NUM+", HotkeyBinding{2, 107}},
        {"Ctrl+num7", HotkeyBinding{2, 103}},
        {"Shift+NUM/", HotkeyBinding{4, 111}},
        {"Ctrl+=", HotkeyBinding{2, 187}},
        {"Ctrl+'", HotkeyBinding{2, 222}},
        {"Ctrl+`", HotkeyBinding{2, 192}},
        {"Ctrl+\\", HotkeyBinding{2, 220}},
        {"Ctrl+Escape", HotkeyBinding{2, 27}},
        {"Ctrl+PageDown", HotkeyBinding{2, 34}},
        {"Ctrl+Space", HotkeyBinding{2, 32}},
        {"Ctrl+Backspace", HotkeyBinding{2, 8}},
        {"Ctrl+Return", HotkeyBinding{2, 13}},
        {"Ctrl+Right", HotkeyBinding{2, 39}},
        // No binding.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},         // no modifier
        {"F5", std::nullopt},        // a key alone, even an F-key
        {"Shift+Ctrl", std::nullopt},  // ends in a modifier
        {"Ctrl+A+", std::nullopt},   // "A+" is no key
        {"Ctrl+F13", std::nullopt},
        {"Ctrl+DEL", std::nullopt},
        {"Ctrl+NUM", std::nullopt},
        {"Ctrl+!", std::nullopt},
        {"Ctrl+\xC3\xA9", std::nullopt},  // outside ASCII
        {"Ctrl+A+Hyper", std::nullopt},   // one unknown token spoils the text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hotkey(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(PublishHotkeyBindings, TheThreadTakesOnlyTheNewestPublication) {
    (void)take_pending_hotkey_bindings();
    HotkeyBindings first;
    first.reload = {2, 0x52};
    HotkeyBindings second = first;
    // Only the second set has a pause key, so the comparison below tells which publication was
    // delivered.
    second.pause = {2, 0x51};

    const uint64_t g1 = publish_hotkey_bindings(first);
    const uint64_t g2 = publish_hotkey_bindings(second);
    // The number rises by one with each publication, also when the earlier one was never taken.
    EXPECT_EQ(g2, g1 + 1);
    auto taken = take_pending_hotkey_bindings();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, g2);
    EXPECT_EQ(taken->second, second);
    EXPECT_FALSE(take_pending_hotkey_bindings()) << "taken once";
}

}  // namespace
}  // namespace platform
