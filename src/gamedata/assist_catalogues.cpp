/*
 * Builds three lookup tables from JSON documents: skill to cooldown group, skill or abnormal id to
 * effect type, and skill to charge count. A load function fetches its document using the
 * remembered reference data and passes the text to a "_from" function, which calls the strict
 * parser and turns a failure into a log line and an empty table. The results live in
 * function-local statics, so the reference data must be set before a table's first load. The
 * look-ups then read these statics, while the "_in" variants work on a table the caller passes.
 */
#include "gamedata/assist_catalogues.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/json.h"
#include "gamedata/rdps_catalogues.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

using common::json::Json;

constexpr const char* kAssistCataloguesLog = "movrix_dps_lib::combat::combat_assist";
constexpr uint32_t kFamilyDivisor = 10'000;

// An optional "+", then decimal digits within the unsigned 32-bit range.
std::optional<uint32_t> parse_code_key(std::string_view text) {
    // from_chars does not accept a leading plus, so one is removed here; a second one fails the
    // digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // all_of is true for an empty range, so an empty key and a lone "+" need the separate test.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 4294967296 ends here with a range error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts whole numbers from 0 to max. A number written as 3.0 is stored as floating point and is
// refused, as are strings.
std::optional<uint64_t> unsigned_value(const Json& value, uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        return v <= max ? std::optional(v) : std::nullopt;
    }
    // An unsigned value also counts as an integer in this library, so the unsigned case has to
    // come first. Here the sign is tested before the cast, which would turn -1 into a huge number.
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        return v >= 0 && static_cast<uint64_t>(v) <= max ? std::optional(static_cast<uint64_t>(v)) : std::nullopt;
    }
    return std::nullopt;
}

// Has three outcomes: an error, a null pointer for an absent optional member, or a pointer to the
// member. The pointer refers into the document, so the document must outlive it.
Result<const Json*> object_member(const Json& document, const char* key, bool required) {
    if (!document.is_object()) return fail("expected an object");
    const auto it = document.find(key);
    if (it == document.end()) {
        if (required) return fail(std::string("missing field `") + key + "`");
        return static_cast<const Json*>(nullptr);
    }
    if (!it->is_object()) return fail(std::string("`") + key + "`: expected an object");
    return &*it;
}

// Reads one code-to-letter object, all or nothing: a single bad key or a value that is not a
// string fails the whole table. The text itself is not checked against the known letters.
Result<std::unordered_map<uint32_t, std::string>> read_type_table(const Json& document, const char* key) {
    auto table = object_member(document, key, true);
    if (!table) return fail(table.error());
    std::unordered_map<uint32_t, std::string> out;
    out.reserve((*table)->size());
    for (const auto& [name, letter] : (*table)->items()) {
        const auto code = parse_code_key(name);
        if (!code) return fail(std::string("`") + key + "`: key \"" + name + "\" is not a number");
        if (!letter.is_string()) return fail(std::string("`") + key + "`." + name + ": expected a string");
        // Different keys can give the same code, such as "7", "07" and "+7"; the one visited last
        // replaces the others.
        out.insert_or_assign(*code, letter.get<std::string>());
    }
    return out;
}

// The reference data set at start-up, read by the first load.
std::mutex g_folder_mutex;
// Guarded by g_folder_mutex; go through catalogue_folder to read it.
std::optional<common::ReferenceData> g_folder;

// Returns a copy, so the lock is released before any document is fetched.
std::optional<common::ReferenceData> catalogue_folder() {
    std::lock_guard lock(g_folder_mutex);
    return g_folder;
}

// Handles only a document that cannot be fetched. The function passed as "from" has to deal with
// text that does not parse and still return a table.
template <typename Table, typename From>
Table load_document(const char* file_name, const char* failure_text, From from) {
    const auto text = catalog_document_text(catalogue_folder(), file_name);
    if (!text) {
        LOG_ERROR(kAssistCataloguesLog, "{}: {}", failure_text, text.error());
        return Table{};
    }
    return from(*text);
}

}  // namespace

// One bad key or group id fails the document, so callers never see a half-read table. Group ids
// must fit 32 bits because the cast below would cut off the rest.
Result<CooldownGroupTable> parse_cooldown_groups(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    auto skills = object_member(*document, "skills", true);
    if (!skills) return fail(skills.error());
    CooldownGroupTable table;
    table.reserve((*skills)->size());
    for (const auto& [name, group] : (*skills)->items()) {
        const auto code = parse_code_key(name);
        if (!code) return fail("`skills`: key \"" + name + "\" is not a number");
        const auto id = unsigned_value(group, UINT32_MAX);
        if (!id) return fail("`skills`." + name + ": expected an unsigned 32-bit group id");
        table.insert_or_assign(*code, static_cast<uint32_t>(*id));
    }
    return table;
}

// Both "types" and "ids" are required, and they are moved into the catalogue only after both were
// read without error.
Result<EffectCatalogue> parse_effect_catalogue(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    EffectCatalogue catalogue;
    auto types = read_type_table(*document, "types");
    if (!types) return fail(types.error());
    auto ids = read_type_table(*document, "ids");
    if (!ids) return fail(ids.error());
    catalogue.types = std::move(*types);
    catalogue.ids = std::move(*ids);
    return catalogue;
}

Result<SkillChargeTable> parse_skill_charges(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text);
    if (!document) return fail(document.error());
    auto skills = object_member(*document, "skills", false);
    if (!skills) return fail(skills.error());
    SkillChargeTable table;
    // The member is optional here: a document without "skills" is a success with no charges, not
    // an error. The null pointer must be caught before the loop dereferences it.
    if (!*skills) return table;
    for (const auto& [name, entry] : (*skills)->items()) {
        if (!entry.is_object()) return fail("`skills`." + name + ": expected an object");
        const auto count = entry.find("count");
        if (count == entry.end()) return fail("`skills`." + name + ": missing field `count`");
        // Counts are stored in 8 bits, so 255 is the largest accepted and 256 fails the document.
        const auto value = unsigned_value(*count, UINT8_MAX);
        if (!value) return fail("`skills`." + name + ".count: expected an unsigned 8-bit number");
        // Keys that are not skill codes are skipped, the entry still checked.
        if (const auto code = parse_code_key(name)) table.insert_or_assign(*code, static_cast<uint8_t>(*value));
    }
    return table;
}

// Ends the error path: the parser's reason is logged and the caller gets an ordinary empty table,
// in which every skill falls back to its own code as group.
CooldownGroupTable cooldown_groups_from(std::string_view json_text) {
    auto parsed = parse_cooldown_groups(json_text);
    if (!parsed) {
        LOG_ERROR(kAssistCataloguesLog, "generated cooldown group catalogue: {}", parsed.error());
        return {};
    }
    return std::move(*parsed);
}

EffectCatalogue effect_catalogue_from(std::string_view json_text) {
    auto parsed = parse_effect_catalogue(json_text);
    if (!parsed) {
        LOG_ERROR(kAssistCataloguesLog, "generated combat effects catalogue: {}", parsed.error());
        return {};
    }
    return std::move(*parsed);
}

SkillChargeTable skill_charges_from(std::string_view json_text) {
    auto parsed = parse_skill_charges(json_text);
    if (!parsed) {
        LOG_WARN(kAssistCataloguesLog, "[ASSIST] skill_charges.json unreadable ({}) \xE2\x80\x94 charges disabled",
                 parsed.error());
        return {};
    }
    return std::move(*parsed);
}

// Takes effect per table: a table already loaded keeps its content, while one not yet asked for
// will use the new value.
void set_assist_catalogue_folder(const std::optional<common::ReferenceData>& reference_data) {
    std::lock_guard lock(g_folder_mutex);
    g_folder = reference_data;
}

// The static is initialised once even with concurrent callers, and a failed load is kept too, so
// an empty table is not retried.
const CooldownGroupTable& load_cooldown_groups() {
    static const CooldownGroupTable table = load_document<CooldownGroupTable>(
        kCooldownGroupsFileName, "generated cooldown group catalogue",
        [](std::string_view text) { return cooldown_groups_from(text); });
    return table;
}

const EffectCatalogue& load_effect_catalogue() {
    static const EffectCatalogue catalogue = load_document<EffectCatalogue>(
        kCombatEffectsFileName, "generated combat effects catalogue",
        [](std::string_view text) { return effect_catalogue_from(text); });
    return catalogue;
}

const SkillChargeTable& load_skill_charges() {
    // Does not use load_document because a missing charge document is logged as a warning, not as
    // an error, with the same wording as an unparsable one.
    static const SkillChargeTable table = [] {
        const auto text = catalog_document_text(catalogue_folder(), kSkillChargesFileName);
        if (!text) {
            LOG_WARN(kAssistCataloguesLog, "[ASSIST] skill_charges.json unreadable ({}) \xE2\x80\x94 charges disabled",
                     text.error());
            return SkillChargeTable{};
        }
        return skill_charges_from(*text);
    }();
    return table;
}

// With a table holding 100 -> 7, skill 100 gives 7 and an unlisted skill 200 gives 200. An
// unlisted skill whose code is 7 would also give 7 and so share that group.
uint32_t cooldown_group_in(const CooldownGroupTable& table, uint32_t skill) {
    const auto it = table.find(skill);
    return it == table.end() ? skill : it->second;
}

uint32_t cooldown_group_of(uint32_t skill) { return cooldown_group_in(load_cooldown_groups(), skill); }

// The view points into the static catalogue, which does not change after loading, so callers may
// keep it without copying. An unlisted skill gives no value, which differs from a listed empty
// text.
std::optional<std::string_view> effect_type_of_skill(uint32_t skill) {
    const auto& types = load_effect_catalogue().types;
    const auto it = types.find(skill);
    if (it == types.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Abnormal ids have their own table; the same number may mean something else as a skill code.
std::optional<std::string_view> effect_type_of_abnormal(uint32_t abnormal_id) {
    const auto& ids = load_effect_catalogue().ids;
    const auto it = ids.find(abnormal_id);
    if (it == ids.end()) return std::nullopt;
    return std::string_view(it->second);
}

ChargeCapacity skill_charge_capacity_in(const SkillChargeTable& table, uint32_t skill) {
    // An exact entry wins even when its count is 0 or smaller than others in the family.
    if (const auto it = table.find(skill); it != table.end()) return {true, it->second};
    const uint32_t family = skill / kFamilyDivisor;
    ChargeCapacity best;
    // Scans the whole table, as it is not indexed by family. For skill 12340001 the family is
    // 1234, so entries 12340010 -> 2 and 12340020 -> 3 give 3. Taking the maximum makes the result
    // independent of the map's unspecified order.
    for (const auto& [code, count] : table) {
        if (code / kFamilyDivisor != family) continue;
        // Set apart from the capacity, so a family listed with count 0 can be told from one that
        // is not listed.
        best.found = true;
        best.capacity = std::max(best.capacity, count);
    }
    return best;
}

ChargeCapacity skill_charge_capacity(uint32_t skill) { return skill_charge_capacity_in(load_skill_charges(), skill); }

}  // namespace gamedata
