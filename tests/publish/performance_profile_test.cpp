/*
 * Turns stored setting strings into a performance profile and checks the labels and gates that
 * follow from them. The tests that need settings write raw strings into a temporary store, compute
 * the profile from it and compare single labels or the whole serialized text. The profile is
 * computed again after a setting changes. Minimal mode wins over the custom profile, and the
 * per-label keys count only while the custom profile is on.
 */
#include "publish/performance_profile.h"

#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace publish {
namespace {

using testing::TempSettings;

// Must name the same labels as the profile; expect_consistent walks this list, so a label left out
// here would not be compared.
const std::vector<std::string> kAllLabels = {"assist", "bossAssist", "checklist", "cubes",        "dock",
                                             "maps",   "merchant",   "notifications", "party", "playerAssist",
                                             "pvp",    "replay",     "timers"};

// Both ways of reading the profile must agree on every label.
void expect_consistent(const config::Settings& settings) {
    auto profile = compute_performance_profile(settings);
    // The count catches a label that the profile gained but kAllLabels lacks. A failing ASSERT
    // leaves only this helper, so the calling test goes on.
    ASSERT_EQ(profile.features.size(), 13u);
    for (const auto& label : kAllLabels) {
        EXPECT_EQ(is_feature_enabled(settings, label), profile.feature(label)) << label;
    }
}

TEST(PerformanceProfile, EmptySettingsEnableEverything) {
    TempSettings settings;
    // The whole text is compared, so the order of the keys and the absence of spaces are part of
    // the contract.
    EXPECT_EQ(serialize_performance_profile(compute_performance_profile(*settings)),
              R"({"minimal":false,"custom":false,"features":{"assist":true,"bossAssist":true,"checklist":true,)"
              R"("cubes":true,"dock":true,"maps":true,"merchant":true,"notifications":true,"party":true,)"
              R"("playerAssist":true,"pvp":true,"replay":true,"timers":true}})");
    expect_consistent(*settings);
}

TEST(PerformanceProfile, MinimalModeDisablesAllButKeepsPvpGates) {
    TempSettings settings;
    settings.set("vavUzuve.minimalMode", "true");
    settings.set("vavUzuve.performance.custom", "true");
    settings.set("tools.pvp.enabled", "true");
    auto profile = compute_performance_profile(*settings);
    EXPECT_TRUE(profile.minimal);
    // The custom key holds "true", yet the profile reports false because minimal mode takes
    // precedence.
    EXPECT_FALSE(profile.custom);
    for (const auto& [label, on] : profile.features) EXPECT_FALSE(on) << label;
    expect_consistent(*settings);
    // The pvp label was just seen to be off, but the pvp tool, its panel and the target stats
    // panel stay allowed. Those gates must not be reduced to a lookup of the label.
    EXPECT_TRUE(tool_kind_allowed(profile, "pvp"));
    EXPECT_TRUE(is_pvp_panel_enabled(*settings));
    EXPECT_TRUE(assist_panel_allowed(profile, "targetStats"));
    EXPECT_FALSE(assist_panel_allowed(profile, "bossCast"));
    EXPECT_FALSE(tool_kind_allowed(profile, "dock"));
    // History has no label of its own, and merchantCards stays allowed although the merchant label
    // is off.
    EXPECT_TRUE(tool_kind_allowed(profile, "history"));
    EXPECT_TRUE(tool_kind_allowed(profile, "merchantCards"));
    // Only the exact "true" switches minimal mode on.
    settings.set("vavUzuve.minimalMode", "True");
    EXPECT_FALSE(compute_performance_profile(*settings).minimal);
}

// One row of the table: the settings to write and the labels worth naming. Labels not listed are
// still compared by expect_consistent.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<std::string, bool>> expected;
};

TEST(PerformanceProfile, CustomSwitchesAndFallbacks) {
    // A label reads its own key first, then its fallback, and is on when neither says "false".
    // With timers "false" and cubes "true", cubes is on while merchant still follows timers and is
    // off. The assist label is on when bossAssist or playerAssist is on, whatever its own key
    // says; that key only serves as their fallback.
    const std::vector<Case> cases = {
        {"per-label keys need the custom profile",
         {{"vavUzuve.performance.custom", "yes"}, {"vavUzuve.performance.pvp", "false"}},
         {{"pvp", true}}},
        {"only lower-case false switches off",
         {{"vavUzuve.performance.custom", "true"}, {"vavUzuve.performance.pvp", "False"}},
         {{"pvp", true}}},
        {"timers falls through to cubes and merchant",
         {{"vavUzuve.performance.custom", "true"}, {"vavUzuve.performance.timers", "false"}},
         {{"timers", false}, {"cubes", false}, {"merchant", false}}},
        {"an own key beats the fallback",
         {{"vavUzuve.performance.custom", "true"},
          {"vavUzuve.performance.timers", "false"},
          {"vavUzuve.performance.cubes", "true"}},
         {{"cubes", true}, {"merchant", false}}},
        {"assist key is a fallback only",
         {{"vavUzuve.performance.custom", "true"},
          {"vavUzuve.performance.assist", "false"},
          {"vavUzuve.performance.bossAssist", "true"}},
         {{"bossAssist", true}, {"playerAssist", false}, {"assist", true}}},
        {"assist is derived, never read",
         {{"vavUzuve.performance.custom", "true"},
          {"vavUzuve.performance.assist", "true"},
          {"vavUzuve.performance.bossAssist", "false"},
          {"vavUzuve.performance.playerAssist", "false"}},
         {{"assist", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempSettings settings;
        for (const auto& [key, value] : c.settings) settings.set(key, value);
        auto profile = compute_performance_profile(*settings);
        for (const auto& [label, on] : c.expected) EXPECT_EQ(profile.feature(label), on) << label;
        expect_consistent(*settings);
    }
}

TEST(PerformanceProfile, UnknownLabelsAreDisabled) {
    TempSettings settings;
    // Labels match by exact case, and the profile's two flags are not feature labels.
    for (const char* label : {"", "PVP", "minimal", "custom"}) EXPECT_FALSE(is_feature_enabled(*settings, label));
    // Even with everything enabled by default, an unknown panel kind is refused.
    EXPECT_FALSE(assist_panel_allowed(compute_performance_profile(*settings), "main"));
}

TEST(PerformanceProfile, PerformanceKeys) {
    for (const char* key : {"vavUzuve.performance.assist", "vavUzuve.performance.custom",
                            "vavUzuve.performance.notifications", "vavUzuve.performance.dock"}) {
        EXPECT_TRUE(is_performance_key(key)) << key;
    }
    // The prefix alone, a label in another case or anything after a known label does not count.
    for (const char* key : {"vavUzuve.performance.", "vavUzuve.performance.PVP", "vavUzuve.minimalMode",
                            "vavUzuve.perf", "vavUzuve.performance.pvp.x"}) {
        EXPECT_FALSE(is_performance_key(key)) << key;
    }
}

}  // namespace
}  // namespace publish
