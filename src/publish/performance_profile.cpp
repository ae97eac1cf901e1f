/*
 * Turns a handful of settings into on/off answers for feature labels, and those into answers for
 * tool windows and assist panels. Minimal mode beats the custom profile; with neither, every known
 * label is on; under the custom profile each label's own switch decides.
 * compute_performance_profile answers for all labels at once and the gates look their label up in
 * that result. is_feature_enabled applies the same rules to one label straight from the settings,
 * so a change to the rules has to be made in both.
 */
#include "publish/performance_profile.h"

#include <array>

#include "common/json.h"
#include "config/settings.h"

namespace publish {
namespace {

// Labels can share a fallback key: with "vavUzuve.performance.assist" at "false" and no keys of
// their own, bossAssist and playerAssist are both off. Giving bossAssist its own "true" turns on
// that one alone.
struct LabelRow {
    std::string_view label;
    std::string_view fallback_key;  // read when the label's own key is missing
};

// The order the profile visits them in.
constexpr std::array<LabelRow, 12> kLabels{{
    {"maps", {}},
    {"checklist", {}},
    {"party", {}},
    {"timers", {}},
    {"notifications", {}},
    {"bossAssist", "vavUzuve.performance.assist"},
    {"playerAssist", "vavUzuve.performance.assist"},
    {"merchant", "vavUzuve.performance.timers"},
    {"cubes", "vavUzuve.performance.timers"},
    {"pvp", {}},
    {"replay", {}},
    {"dock", {}},
}};

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// label is unknown.
const LabelRow* find_label(std::string_view label) {
    for (const auto& row : kLabels) {
        if (row.label == label) return &row;
    }
    return nullptr;
}

// A missing setting equals no text, so it counts as neither "true" nor "false". "TRUE" and "1" do
// not match "true" either.
bool exactly(const std::optional<std::string>& value, std::string_view text) { return value && *value == text; }

std::string label_key(std::string_view label) { return std::string(kPerformanceKeyPrefix) + std::string(label); }

// The switch of one label under the custom profile: only an exact "false"
// turns it off.
bool custom_switch(const config::Settings& settings, const LabelRow& row) {
    auto value = settings.get_setting(label_key(row.label));
    // Only a missing key falls back. An own key with some other value still hides the fallback:
    // merchant at "true" stays on while timers is "false". When both are missing the label is on.
    if (!value && !row.fallback_key.empty()) value = settings.get_setting(row.fallback_key);
    return !exactly(value, "false");
}

struct ToolGate {
    std::string_view kind;
    std::string_view label;
};

// Several kinds may follow one label, as "bosses" and "activities" do with "timers". A kind
// without a row here is allowed, so a new optional tool needs one to be switchable.
constexpr std::array<ToolGate, 11> kToolGates{{
    {"pvp", "pvp"},
    {"pets", "maps"},
    {"dock", "dock"},
    {"party", "party"},
    {"cubes", "cubes"},
    {"bosses", "timers"},
    {"activities", "timers"},
    {"replay", "replay"},
    {"merchant", "merchant"},
    {"checklist", "checklist"},
    {"miniChecklist", "checklist"},
}};

struct PanelGate {
    std::string_view kind;
    std::string_view label;  // empty: the target-stats rule
};

// The opposite default to the tool table: a panel kind without a row is refused.
constexpr std::array<PanelGate, 10> kPanelGates{{
    {"cooldown", "playerAssist"},
    {"buff", "playerAssist"},
    {"target", "playerAssist"},
    {"targetBuff", "playerAssist"},
    {"targetCooldown", "playerAssist"},
    {"bossCast", "bossAssist"},
    {"allyCooldown", "playerAssist"},
    {"targetStats", {}},
    {"pvpTeams", "playerAssist"},
    {"notify", "notifications"},
}};

}  // namespace

// Uses find rather than operator[], so asking about an unknown label gives false without adding it
// to the map.
bool PerformanceProfile::feature(std::string_view label) const {
    auto it = features.find(label);
    return it != features.end() && it->second;
}

bool is_feature_enabled(const config::Settings& settings, std::string_view label) {
    // "assist" has no row in kLabels, so it must be answered before the lookup, which would call
    // it unknown.
    if (label == "assist") return is_feature_enabled(settings, "bossAssist") || is_feature_enabled(settings, "playerAssist");
    const LabelRow* row = find_label(label);
    if (!row) return false;
    if (exactly(settings.get_setting(kMinimalModeKey), "true")) return false;
    if (!exactly(settings.get_setting("vavUzuve.performance.custom"), "true")) return true;
    return custom_switch(settings, *row);
}

PerformanceProfile compute_performance_profile(const config::Settings& settings) {
    PerformanceProfile profile;
    profile.minimal = exactly(settings.get_setting(kMinimalModeKey), "true");
    // Custom is forced to false in minimal mode. Changing the custom key there leaves the profile
    // equal to the previous one, so comparing the two shows no change.
    profile.custom = !profile.minimal && exactly(settings.get_setting("vavUzuve.performance.custom"), "true");
    for (const auto& row : kLabels) {
        bool on = !profile.minimal && (!profile.custom || custom_switch(settings, row));
        profile.features.emplace(std::string(row.label), on);
    }
    // Has to follow the loop, which fills in the two entries it reads.
    profile.features["assist"] = profile.features["bossAssist"] || profile.features["playerAssist"];
    return profile;
}

std::string serialize_performance_profile(const PerformanceProfile& profile) {
    // Written by hand: the member order is fixed and not alphabetical.
    auto boolean = [](bool on) { return on ? "true" : "false"; };
    std::string text = "{\"minimal\":";
    text += boolean(profile.minimal);
    text += ",\"custom\":";
    text += boolean(profile.custom);
    text += ",\"features\":{";
    bool first = true;
    // The map yields labels in byte order, so "assist" comes first and "bossAssist" second, not in
    // kLabels order.
    for (const auto& [label, on] : profile.features) {
        if (!first) text += ',';
        first = false;
        text += common::json::Json(label).dump();
        text += ':';
        text += boolean(on);
    }
    text += "}}";
    return text;
}

// "vavUzuve.performance.maps" is cut to "maps" and found. kMinimalModeKey lacks the prefix and
// gives false although it shapes the profile, so a caller watching for changes has to test it
// separately.
bool is_performance_key(std::string_view key) {
    if (!key.starts_with(kPerformanceKeyPrefix)) return false;
    key.remove_prefix(kPerformanceKeyPrefix.size());
    return key == "custom" || key == "assist" || find_label(key) != nullptr;
}

bool tool_kind_allowed(const PerformanceProfile& profile, std::string_view kind) {
    for (const auto& gate : kToolGates) {
        if (gate.kind != kind) continue;
        // Every feature is off in minimal mode, so the plain lookup below would refuse "pvp".
        if (kind == "pvp" && profile.minimal) return true;
        return profile.feature(gate.label);
    }
    return true;
}

// Derives the whole profile on each call. To ask about several kinds, compute it once and use the
// other overload.
bool tool_kind_allowed(const config::Settings& settings, std::string_view kind) {
    return tool_kind_allowed(compute_performance_profile(settings), kind);
}

bool assist_panel_allowed(const PerformanceProfile& profile, std::string_view panel_kind) {
    for (const auto& gate : kPanelGates) {
        if (gate.kind != panel_kind) continue;
        // The empty label stands for a rule of its own and must be caught before the lookup, where
        // it would count as unknown and refuse the panel.
        if (gate.label.empty()) return profile.minimal || profile.feature("pvp");
        return profile.feature(gate.label);
    }
    return false;
}

bool is_pvp_panel_enabled(const config::Settings& settings) {
    if (!settings.flag("tools.pvp.enabled")) return false;
    // Minimal mode needs its own test because is_feature_enabled returns false for every label
    // while it is on.
    return settings.flag(kMinimalModeKey) || is_feature_enabled(settings, "pvp");
}

bool is_minimal_mode(const config::Settings& settings) { return settings.flag(kMinimalModeKey); }

}  // namespace publish
