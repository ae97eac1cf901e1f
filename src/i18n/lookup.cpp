/*
 * Loads the display names of skills, buffs and NPCs from JSON reference files and answers skill
 * lookups. A language tag is first reduced to one of the supported names, which selects the files,
 * with English standing in for a skill or NPC file that cannot be read. Skill and buff names go
 * into shared tables guarded by their own mutex, while NPC names are handed to a callback as one
 * finished map. Keys that are not valid ids are skipped without failing the file.
 */
#include "i18n/lookup.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "logging/logger.h"

namespace i18n {
namespace {

using common::json::Json;

constexpr const char* kLookupLog = "i18n::lookup";
// 64 MiB, or 67108864 bytes, used as the limit both for reading a file and for parsing its text.
constexpr std::size_t kMaxNameFileBytes = 64u << 20;

// The file's text when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const common::ReferenceData& reference_data, const std::string& relative) {
    auto text = reference_data.read(relative, kMaxNameFileBytes);
    if (!text || !common::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// An object whose values are all strings.
std::optional<Json> string_object(std::string_view text) {
    auto parsed = common::json::parse_strict(text, kMaxNameFileBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& item : parsed->items()) {
        if (!item.value().is_string()) return std::nullopt;
    }
    return std::move(*parsed);
}

// Parsing happens before the lock is taken, so readers do not wait for it and a malformed file
// leaves the old names in place.
void load_json_name_map(SkillNameTable& table, std::string_view text) {
    auto object = string_object(text);
    if (!object) return;
    std::unique_lock lock(table.mutex);
    table.names.clear();
    for (const auto& [key, value] : object->items()) {
        if (auto id = read_decimal_id(key)) table.names[*id] = value.get<std::string>();
    }
    // Raised after the names are in place. The release order lets a reader that loads the new
    // number with acquire also see what was written before it.
    table.revision.fetch_add(1, std::memory_order_release);
}

// Accepts two shapes of value: a plain string, which is a name and not a boss, or an object with
// "name" and "isBoss". A missing or wrongly typed member keeps its default, and other kinds of
// value are skipped. When the text is not a JSON object, the sink is not called.
void parse_npc_names(const NpcNameSink& sink, std::string_view text) {
    auto parsed = common::json::parse_strict(text, kMaxNameFileBytes);
    if (!parsed || !parsed->is_object()) return;
    NpcNames names;
    for (const auto& [key, value] : parsed->items()) {
        auto code = read_decimal_id(key);
        if (!code) continue;
        if (value.is_string()) {
            names[*code] = NpcName{value.get<std::string>(), false};
        } else if (value.is_object()) {
            NpcName entry;
            if (auto name = value.find("name"); name != value.end() && name->is_string()) entry.name = *name;
            if (auto boss = value.find("isBoss"); boss != value.end() && boss->is_boolean()) entry.is_boss = *boss;
            names[*code] = std::move(entry);
        }
    }
    if (sink) sink(std::move(names));
}

}  // namespace

// Ignores the case of the input, so "zh-TW" gives "zh-Hant". Only the input is lowered, so the
// region codes in the table must be lower case. Other tags come back as a view of the caller's own
// text.
std::string_view script_language(std::string_view language) {
    static constexpr std::pair<std::string_view, std::string_view> kRegionCodes[] = {{"zh-cn", "zh-Hans"},
                                                                                     {"zh-tw", "zh-Hant"}};
    for (const auto& [region, script] : kRegionCodes) {
        if (language.size() == region.size() &&
            std::equal(language.begin(), language.end(), region.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return script;
        }
    }
    return language;
}

// The match is exact after the region step: "ko" stays, while "KO" falls to "en". The result views
// a literal and not the argument, so it may outlive the caller's string.
std::string_view normalize_language(std::string_view language) {
    static constexpr std::string_view kKnown[] = {"en", "ko", "ru", "de", "ja", "es", "fr", "pt", "zh-Hans", "zh-Hant"};
    language = script_language(language);
    for (std::string_view known : kKnown) {
        if (language == known) return known;
    }
    return "en";
}

// Reads one optional sign and then digits only, so "+-5" fails. The value is held in 64 bits until
// the range check, which lets "-2147483648" through and rejects "2147483648".
std::optional<int32_t> read_decimal_id(std::string_view key) {
    std::string_view digits = key;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (key.front() == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// Reads hexadecimal, so "0x2B" and "2B" both give 43. The prefix is removed by hand because
// from_chars does not accept one. Values beyond 32 bits, a minus sign or trailing characters give
// no id.
std::optional<uint32_t> read_buff_id(std::string_view key) {
    while (key.starts_with("0x")) key.remove_prefix(2);
    while (key.starts_with("0X")) key.remove_prefix(2);
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value, 16);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

void load_language_tables(NameTables& tables, const NpcNameSink& npc_names, const common::ReferenceData& reference_data,
                          std::string_view language) {
    // Whatever the caller passed, only a name from the fixed list goes into the file paths below.
    const std::string lang(normalize_language(language));
    const std::string skill_file = "i18n/skills/" + lang + ".json";
    if (auto text = read_text(reference_data, skill_file)) {
        load_json_name_map(*tables.skill_names, *text);
        LOG_INFO(kLookupLog, "Loaded skills ({}) from {}", lang, reference_data.place(skill_file));
    } else if (auto fallback = read_text(reference_data, "i18n/skills/en.json")) {
        load_json_name_map(*tables.skill_names, *fallback);
    }

    // Buff names come from this one file for every language.
    const std::string buff_file = "buff_names_en.json";
    if (auto text = read_text(reference_data, buff_file)) {
        // Checked before the lock and the clear, so a file of the wrong shape leaves the current
        // buff names untouched.
        if (auto object = string_object(*text)) {
            std::unique_lock lock(tables.buff_names->mutex);
            tables.buff_names->names.clear();
            for (const auto& [key, value] : object->items()) {
                if (auto id = read_buff_id(key)) tables.buff_names->names[*id] = value.get<std::string>();
            }
        }
        LOG_INFO(kLookupLog, "Loaded buff names from {}", reference_data.place(buff_file));
    }

    const std::string npc_file = "i18n/npcs/" + lang + ".json";
    if (auto text = read_text(reference_data, npc_file)) {
        parse_npc_names(npc_names, *text);
        LOG_INFO(kLookupLog, "Loaded NPCs ({}) from {}", lang, reference_data.place(npc_file));
    } else if (auto fallback = read_text(reference_data, "i18n/npcs/en.json")) {
        parse_npc_names(npc_names, *fallback);
    }
}

// True even for a code whose stored name is empty, for which skill_name returns nothing.
bool skill_known(const SkillNameTable& table, int32_t code) {
    std::shared_lock lock(table.mutex);
    return table.names.contains(code);
}

// Returns a copy made under the lock, since a reload may clear the table as soon as the lock is
// released.
std::optional<std::string> skill_name(const SkillNameTable& table, int32_t code) {
    std::shared_lock lock(table.mutex);
    const auto it = table.names.find(code);
    if (it == table.names.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace i18n
