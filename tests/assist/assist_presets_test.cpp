/*
 * Checks presets of settings: which keys they cover, the text they are kept in, how their names
 * are cleaned, and how applying one rewrites the settings. parse_presets and serialize_presets
 * handle the text, and load_presets and apply_preset connect it to a config::Settings. The fixture
 * keeps a real file in a temporary folder, so saving can be checked by loading it again.
 * PresetStorageLock is tested by itself.
 */
#include "assist/assist_presets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "config/settings.h"

namespace assist {
namespace {

TEST(AssistPresets, PresetKeys) {
    for (const char* key : {"assist.scale", "assist.trackedTargetCooldowns", "assist.allyBand", "assist.layout.",
                            "assist.layout.cooldown.x"}) {
        EXPECT_TRUE(is_preset_key(key)) << key;
    }
    for (const char* key : {"assist.presets.v1", "assist.layout", "assist.Scale", "assist.scale ", "assist.pvpMode",
                            "vavUzuve.performance.pvp", ""}) {
        EXPECT_FALSE(is_preset_key(key)) << key;
    }
}

TEST(AssistPresets, StoredFormReadAndWritten) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"profiles":{},"bindings":{}})", true},
        {R"({"profiles":{"a":{"assist.scale":"1"}},"bindings":{"1:X":"a"},"active":"a","extra":[1,{}]})", true},
        {R"({"profiles":{},"bindings":{},"active":null})", true},
        {R"([{"a":{}},{"1:X":"a"},null])", true},
        {R"(  {"profiles":{},"bindings":{}}  )", true},
        {"", false},
        {"   ", false},
        {"not json", false},
        {R"({"profiles":{}})", false},
        {R"({"bindings":{}})", false},
        {R"({"profiles":{},"bindings":{},"profiles":{}})", false},
        {R"({"profiles":{"a":{"k":"1","k":"2"}},"bindings":{}})", false},
        {R"({"profiles":{"a":{"assist.scale":1}},"bindings":{}})", false},
        {R"({"profiles":{},"bindings":{"1:X":null}})", false},
        {R"({"profiles":{},"bindings":{},"active":3})", false},
        {R"({"profiles":[],"bindings":{}})", false},
        {R"({"profiles":{},"bindings":{}} x)", false},
        {R"([{},{}])", false},
        {R"([{},{},null,null])", false},
        {R"("text")", false},
    };
    // Two shapes are read: an object, where active may be left out and unknown members are
    // skipped, and an array of exactly profiles, bindings and active, where a null active must be
    // written out. Repeated keys and setting values that are not strings are refused.
    for (const auto& c : cases) {
        auto parsed = parse_presets(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), kPresetStorageInvalid);
        }
    }

    Presets presets;
    presets.profiles["b"] = {{"assist.scale", "1.5"}};
    presets.profiles["a \"q\""] = {};
    presets.bindings["7:Ünï"] = "b";
    auto text = serialize_presets(presets);
    ASSERT_TRUE(text);
    // Profiles are written in key order, not in the order they were added, and letters outside
    // ASCII stay as they are.
    EXPECT_EQ(*text,
              R"({"profiles":{"a \"q\"":{},"b":{"assist.scale":"1.5"}},"bindings":{"7:Ünï":"b"},"active":null})");
    EXPECT_EQ(parse_presets(*text).value(), presets);
    presets.active = "b";
    EXPECT_EQ(parse_presets(serialize_presets(presets).value()).value(), presets);

    // A byte that is not UTF-8 would be replaced for good: refused.
    presets.profiles["bad\xff"] = {};
    EXPECT_FALSE(serialize_presets(presets));
}

TEST(AssistPresets, NamesTrimmedAndCountedInCharacters) {
    // Each of these characters takes 3 bytes in UTF-8, so a limit counted in bytes would refuse
    // this name.
    const std::string eighty_korean = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "검";
        return s;
    }();
    EXPECT_EQ(normalise_preset_name(eighty_korean), eighty_korean);  // 240 bytes
    EXPECT_FALSE(normalise_preset_name(eighty_korean + "a"));
    EXPECT_EQ(normalise_preset_name("\u3000 \t Raid 1 \u00a0\n"), "Raid 1");
    EXPECT_FALSE(normalise_preset_name(" \u2003 "));
    EXPECT_FALSE(normalise_preset_name(""));
    EXPECT_EQ(normalise_preset_name(std::string(80, 'x')), std::string(80, 'x'));
    EXPECT_FALSE(normalise_preset_name(std::string(81, 'x')));
}

class PresetSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, and remove_all clears
        // what an aborted run with the same id may have left.
        folder = std::filesystem::temp_directory_path() / ("assist_presets_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        settings = std::make_unique<config::Settings>(folder / "settings.json");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::unique_ptr<config::Settings> settings;
};

TEST_F(PresetSettings, ApplyRewritesOnlyPresetKeysInOneStep) {
    EXPECT_EQ(load_presets(*settings).value(), Presets{});
    EXPECT_FALSE(settings->get_setting(kPresetStorageKey));  // reading stores nothing

    (void)settings->set_setting("assist.scale", "2");
    (void)settings->set_setting("assist.tracked", "new since");
    (void)settings->set_setting("assist.layout.x", "5");
    (void)settings->set_setting("language", "ko");
    Presets presets;
    presets.profiles["P"] = {{"assist.scale", "1"}, {"not.a.preset.key", "hand edited"}};
    // Settings are made to match the profile: assist.scale goes from 2 to 1, preset keys the
    // profile lacks are removed, and language, which is no preset key, stays. The profile's own
    // not.a.preset.key is not copied into the settings but remains in the stored presets.
    ASSERT_TRUE(apply_preset(*settings, presets, "P"));
    EXPECT_EQ(presets.active, "P");
    EXPECT_EQ(settings->get_setting("assist.scale"), "1");
    EXPECT_FALSE(settings->get_setting("assist.tracked"));
    EXPECT_FALSE(settings->get_setting("assist.layout.x"));
    EXPECT_FALSE(settings->get_setting("not.a.preset.key"));
    EXPECT_EQ(settings->get_setting("language"), "ko");
    EXPECT_EQ(load_presets(*settings).value(), presets);
    // Saved to the file as well.
    auto reloaded = config::Settings::load_settings(folder);
    EXPECT_EQ(reloaded->get_setting("assist.scale"), "1");

    // An unknown name reports an error and leaves the scale from P in force.
    EXPECT_EQ(apply_preset(*settings, presets, "missing").error(), kPresetNotFound);
    EXPECT_EQ(settings->get_setting("assist.scale"), "1");
}

TEST(PresetStorageLockTest, AnExceptionInsidePoisonsIt) {
    PresetStorageLock lock;
    {
        PresetStorageLock::Guard guard(lock);
    }
    EXPECT_FALSE(lock.poisoned());
    try {
        PresetStorageLock::Guard guard(lock);
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    // The guard has to tell unwinding from a normal exit: the first one leaves the lock
    // unpoisoned, the second is destroyed by the throw and marks it.
    EXPECT_TRUE(lock.poisoned());
    // Released all the same.
    EXPECT_TRUE(lock.mutex().try_lock());
    // try_lock took the mutex, and a mutex must not be destroyed while it is held.
    lock.mutex().unlock();
}

}  // namespace
}  // namespace assist
