/*
 * Reads and writes the preset store as JSON text and switches the settings to a named preset.
 * Stored text goes through a strict parse and then a shape check, and one failure at either stage
 * rejects the whole text. Applying a preset filters the profile down to preset keys, serialises a
 * marked copy of the store, and only then changes the caller's presets and the settings map, so an
 * unknown name or invalid UTF-8 leaves both untouched. The preset lock is handed out here but not
 * taken by these functions.
 */
#include "assist/assist_presets.h"

#include <array>

#include "common/json.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "config/settings.h"

namespace assist {
namespace {

using common::json::Json;
namespace jt = common::json_text;

// Membership here decides both what a profile may write and what applying one removes: a key
// listed here that the profile lacks is erased from the settings. The storage key
// "assist.presets.v1" is not listed, so applying a preset cannot erase the presets themselves.
constexpr std::array<std::string_view, 21> kPresetKeys = {
    "assist.scale",           "assist.pinned",           "assist.tracked",
    "assist.opacity",         "assist.warnSec",          "assist.allyBand",
    "assist.pvpTeams",        "assist.bossCasts",        "assist.showBuffs",
    "assist.readySound",      "assist.showDebuffs",      "assist.targetStats",
    "assist.trackedBuffs",    "assist.trackedDebuffs",   "assist.cooldownSounds",
    "assist.bossDisplayMode", "assist.bossSkillAlerts",  "assist.targetStatDisplay",
    "assist.trackedTargetBuffs", "assist.trackedAllyCooldowns", "assist.trackedTargetCooldowns",
};
constexpr std::string_view kLayoutPrefix = "assist.layout.";

// On failure `out` may already hold some members, so the caller must discard it, as
// `parse_presets` does with its local `Presets`.
bool read_string_map(const Json& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) return false;
        out.emplace(key, member.get<std::string>());
    }
    return true;
}

bool read_profiles(const Json& value, Presets& presets) {
    if (!value.is_object()) return false;
    for (const auto& [name, profile] : value.items()) {
        // Indexing creates the entry before its members are read, so a profile with no members
        // still exists under its name.
        if (!read_string_map(profile, presets.profiles[name])) return false;
    }
    return true;
}

bool read_active(const Json& value, Presets& presets) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    presets.active = value.get<std::string>();
    return true;
}

bool read_presets(const Json& value, Presets& presets) {
    // The array form is positional and needs all three elements, for example [{}, {}, null]; the
    // object form may leave out "active".
    if (value.is_array()) {
        return value.size() == 3 && read_profiles(value[0], presets) && read_string_map(value[1], presets.bindings) &&
               read_active(value[2], presets);
    }
    if (!value.is_object()) return false;
    const auto profiles = value.find("profiles");
    const auto bindings = value.find("bindings");
    if (profiles == value.end() || bindings == value.end()) return false;
    if (!read_profiles(*profiles, presets) || !read_string_map(*bindings, presets.bindings)) return false;
    const auto active = value.find("active");
    return active == value.end() || read_active(*active, presets);
}

void append_checked_string(std::string& out, std::string_view text, bool& valid) {
    // `valid` is only ever cleared, so one bad string anywhere marks the whole output as unusable
    // while the writing carries on to the end.
    if (!common::valid_utf8(text)) valid = false;
    jt::append_string(out, text);
}

void append_string_map(std::string& out, const std::map<std::string, std::string>& map, bool& valid) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        append_checked_string(out, key, valid);
        out += ':';
        append_checked_string(out, value, valid);
    }
    out += '}';
}

}  // namespace

bool is_preset_key(std::string_view key) {
    // Layout keys are open-ended and match by prefix alone, so they need no entry in the table.
    if (key.starts_with(kLayoutPrefix)) return true;
    for (std::string_view preset_key : kPresetKeys) {
        if (key == preset_key) return true;
    }
    return false;
}

Result<Presets> parse_presets(std::string_view text) {
    auto value = common::json::parse_strict(text);
    if (!value) return fail(std::string(kPresetStorageInvalid));
    Presets presets;
    if (!read_presets(*value, presets)) return fail(std::string(kPresetStorageInvalid));
    return presets;
}

Result<std::string> serialize_presets(const Presets& presets) {
    std::string out;
    bool valid = true;
    out += "{\"profiles\":{";
    bool first = true;
    for (const auto& [name, profile] : presets.profiles) {
        if (!first) out += ',';
        first = false;
        append_checked_string(out, name, valid);
        out += ':';
        append_string_map(out, profile, valid);
    }
    out += "},\"bindings\":";
    append_string_map(out, presets.bindings, valid);
    out += ",\"active\":";
    if (presets.active) {
        append_checked_string(out, *presets.active, valid);
    } else {
        jt::append_null(out);
    }
    out += '}';
    // Written as is, a replaced byte would change a name or a value for good.
    if (!valid) return fail("invalid UTF-8 in a preset name, key or value");
    return out;
}

Result<Presets> load_presets(const config::Settings& settings) {
    const auto stored = settings.get_setting(kPresetStorageKey);
    // An absent key is an empty store, while text that is present but malformed is an error, so a
    // caller does not mistake damaged presets for none.
    if (!stored) return Presets{};
    return parse_presets(*stored);
}

Status apply_preset(config::Settings& settings, Presets& presets, const std::string& name) {
    const auto profile = presets.profiles.find(name);
    if (profile == presets.profiles.end()) return fail(std::string(kPresetNotFound));
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : profile->second) {
        // The stored text may hold other keys, since parsing does not check them; they are dropped
        // here so that a profile changes panel settings only.
        if (is_preset_key(key)) values.emplace(key, value);
    }
    // The mark goes on a copy first, because serialising can still fail and the caller's presets
    // must then keep their old active name.
    Presets marked = presets;
    marked.active = name;
    auto text = serialize_presets(marked);
    if (!text) return fail(text.error());
    presets.active = name;
    // One step under the write lock; a failed save is not the caller's
    // concern (the next save writes the map again).
    (void)settings.update([&](std::unordered_map<std::string, std::string>& map) {
        // Erasing comes first, so the profile's own values survive. With "assist.scale" and
        // "assist.pinned" set and a profile holding only "assist.scale", the first gets the
        // profile's value and the second disappears.
        std::erase_if(map, [](const auto& entry) { return is_preset_key(entry.first); });
        for (const auto& [key, value] : values) map[key] = value;
        map[std::string(kPresetStorageKey)] = std::move(*text);
    });
    return {};
}

PresetStorageLock& preset_storage_lock() {
    static PresetStorageLock lock;
    return lock;
}

std::optional<std::string> normalise_preset_name(std::string_view name) {
    const std::string_view trimmed = common::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    // The limit counts code points, not bytes: 80 characters of three bytes each, 240 bytes in
    // all, pass, and the 81st character makes the name invalid.
    size_t chars = 0;
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(trimmed.size())) {
        common::next_code_point(trimmed, offset);
        if (++chars > kMaxPresetNameChars) return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace assist
