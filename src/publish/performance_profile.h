#pragma once
// The performance profile: which optional features are switched on. It is
// never stored; every question derives it from a few settings keys, so a
// settings change is seen by the very next question.

#include <map>
#include <string>
#include <string_view>

namespace config {
class Settings;
}

namespace publish {

inline constexpr std::string_view kMinimalModeKey = "vavUzuve.minimalMode";
// Minimal mode: "vavUzuve.minimalMode" is exactly "true".
bool is_minimal_mode(const config::Settings& settings);

inline constexpr std::string_view kPerformanceKeyPrefix = "vavUzuve.performance.";

struct PerformanceProfile {
    bool minimal = false;
    bool custom = false;  // the custom profile is on and minimal mode is off
    // The twelve switched labels plus the derived "assist", by label bytes.
    std::map<std::string, bool, std::less<>> features;

    bool feature(std::string_view label) const;
    bool operator==(const PerformanceProfile&) const = default;
};

// False for a label that is not known (exact, case-sensitive).
bool is_feature_enabled(const config::Settings& settings, std::string_view label);
PerformanceProfile compute_performance_profile(const config::Settings& settings);
// Compact JSON: {"minimal":…,"custom":…,"features":{…}}.
std::string serialize_performance_profile(const PerformanceProfile& profile);

// A per-label switch of the profile, "custom" or "assist".
bool is_performance_key(std::string_view key);

// The window gates. Kinds no label gates are always allowed; the "pvp" kind
// and the "targetStats" panel stay allowed in minimal mode.
bool tool_kind_allowed(const PerformanceProfile& profile, std::string_view kind);
bool tool_kind_allowed(const config::Settings& settings, std::string_view kind);
// False for a kind that is not one of the ten assist panels.
bool assist_panel_allowed(const PerformanceProfile& profile, std::string_view panel_kind);
// "tools.pvp.enabled" is "true", and minimal mode or "pvp" enabled.
bool is_pvp_panel_enabled(const config::Settings& settings);

}  // namespace publish
