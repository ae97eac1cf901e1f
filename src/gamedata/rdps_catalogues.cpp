/*
 * Reads two JSON catalogues, party buffs and direct effects, and adds up the credit that effects
 * earn for entities. Each load function fetches its document from the reference folder or the
 * embedded copy, parses it strictly and keeps the result in a static for the rest of the run; a
 * failure leaves that catalogue empty, so its lookups return nullptr. The find functions call the
 * loaders without reference data, so a call that passes some must come before them. What
 * amp_of_level returns, nullptr included, can go straight to credit_rdps_share.
 */
#include "gamedata/rdps_catalogues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

using common::json::Json;

constexpr const char* kRdpsCataloguesLog = "movrix_dps_lib::combat::rdps";
constexpr size_t kMaxCatalogBytes = 16u * 1024u * 1024u;

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_float: return "floating point";
        default: return "integer";
    }
}

// Also used for values of the right type but out of range: a skillId of 2147483648 reads "invalid
// type: integer, expected i32".
std::string wrong_type(const Json& value, std::string_view expected) {
    return "invalid type: " + type_name(value) + ", expected " + std::string(expected);
}

// Optional sign, then digits only, within the signed 32-bit range.
std::optional<int32_t> parse_signed_level(std::string_view text) {
    // from_chars does not accept a plus sign, so it is taken off first. After a plus the minus is
    // no longer allowed, so "+5" gives 5 and "+-5" is refused.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    const size_t digits_from = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() <= digits_from) return std::nullopt;
    if (!std::all_of(text.begin() + digits_from, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Digits only, no sign, no leading zero, within `max`.
std::optional<uint64_t> parse_plain_number(std::string_view text, uint64_t max) {
    // Refusing leading zeros gives each number one spelling, so "7" and "07" cannot both claim the
    // same key; "0" itself passes.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// A member that may appear once; parse_strict already refuses repeats.
const Json* member(const Json& object, const char* key) {
    // A member set to null gives a pointer to that null, so callers can tell it from a missing
    // one.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Zero and negative percentages are taken as they come; credit_rdps_share skips them when it uses
// the table.
Result<BucketTable> read_buckets(const Json& value) {
    if (!value.is_object()) return fail(wrong_type(value, "a map"));
    BucketTable table;
    for (const auto& [name, percent] : value.items()) {
        if (!percent.is_number()) return fail(wrong_type(percent, "f64"));
        table[name] = percent.get<double>();
    }
    return table;
}

Result<GlobalAmp> read_global_amp(const Json& value) {
    if (!value.is_object()) return fail(wrong_type(value, "struct GlobalAmp"));
    GlobalAmp amp;
    // The key's first letter picks the field to fill, here and in the next loop: 'n' the normal
    // one, anything else the critical one. A third key would overwrite one of the two unless that
    // choice is changed with it.
    for (const char* key : {"normal", "critical"}) {
        const Json* number = member(value, key);
        if (!number) return fail(std::string("missing field `") + key + "`");
        if (!number->is_number()) return fail(wrong_type(*number, "f64"));
        (key[0] == 'n' ? amp.normal : amp.critical) = number->get<double>();
    }
    for (const char* key : {"normalBuckets", "criticalBuckets"}) {
        const Json* buckets = member(value, key);
        if (!buckets) return fail(std::string("missing field `") + key + "`");
        auto table = read_buckets(*buckets);
        if (!table) return fail(table.error());
        (key[0] == 'n' ? amp.normal_buckets : amp.critical_buckets) = std::move(*table);
    }
    return amp;
}

}  // namespace

// Only reading falls back to the compiled-in copy. A document from the folder that reads well but
// does not parse is not replaced, and its catalogue ends up empty.
Result<std::string> catalog_document_text(const std::optional<common::ReferenceData>& reference_data,
                                          std::string_view file_name) {
    if (reference_data && reference_data->folder()) {
        auto text = reference_data->read(file_name, kMaxCatalogBytes);
        if (text) {
            LOG_INFO(kRdpsCataloguesLog, "[RDPS] {} read from the reference-data folder", file_name);
            return std::move(*text);
        }
        // A file absent from the folder is an ordinary case and passes quietly; other read errors
        // are logged before the fallback.
        if (text.error().kind != common::FileReadError::Kind::Missing)
            LOG_WARN(kRdpsCataloguesLog, "[RDPS] {} unreadable ({}): using the compiled-in document",
                     reference_data->place(file_name), text.error().text);
    }
    auto compiled_in = common::ReferenceData::compiled_in().read(file_name, kMaxCatalogBytes);
    if (!compiled_in) return fail("data/" + std::string(file_name) + " is not compiled in");
    return std::move(*compiled_in);
}

// ---------------------------------------------------------------------------
// Party-buff catalogue.

Result<PartyBuffCatalog> parse_party_buff_catalog(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text, kMaxCatalogBytes);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail(wrong_type(*document, "struct CatalogDocument"));
    const Json* buffs = member(*document, "buffs");
    if (!buffs) return fail("missing field `buffs`");
    if (!buffs->is_object()) return fail(wrong_type(*buffs, "a map"));

    PartyBuffCatalog table;
    // Position in this list is the group's number: groups "a", "b", "a" give 0, 1, 0. The numbers
    // follow the order of reading, so they mean nothing across two parsed documents.
    std::vector<std::string> groups;
    for (const auto& [name, entry] : buffs->items()) {
        if (!entry.is_object()) return fail(wrong_type(entry, "struct CatalogBuffRaw"));
        const Json* skill_id = member(entry, "skillId");
        if (!skill_id) return fail("missing field `skillId`");
        // Non-negative integers are stored unsigned and negative ones signed, and each is compared
        // in its own type before the cast to int32_t further down; otherwise a huge unsigned value
        // could wrap into range.
        if (!skill_id->is_number_integer() ||
            (skill_id->is_number_unsigned() ? skill_id->get<uint64_t>() > INT32_MAX
                                            : skill_id->get<int64_t>() < INT32_MIN ||
                                                  skill_id->get<int64_t>() > INT32_MAX))
            return fail(wrong_type(*skill_id, "i32"));
        const Json* kind = member(entry, "kind");
        if (!kind) return fail("missing field `kind`");
        if (!kind->is_string()) return fail(wrong_type(*kind, "a string"));
        // Unlike effectKind and exclusiveGroup below, this member may be absent but not null.
        const Json* restriction = member(entry, "sourceRestriction");
        if (restriction && !restriction->is_string()) return fail(wrong_type(*restriction, "a string"));
        const Json* effect_kind = member(entry, "effectKind");
        if (effect_kind && !effect_kind->is_string() && !effect_kind->is_null())
            return fail(wrong_type(*effect_kind, "a string or null"));
        const Json* group = member(entry, "exclusiveGroup");
        if (group && !group->is_string() && !group->is_null()) return fail(wrong_type(*group, "a string or null"));
        const Json* amps = member(entry, "ampByLevel");
        if (!amps) return fail("missing field `ampByLevel`");
        if (!amps->is_object()) return fail(wrong_type(*amps, "a map"));

        CatalogBuff buff;
        for (const auto& [level_name, amp] : amps->items()) {
            if (!amp.is_number()) return fail(wrong_type(amp, "f64"));
            // A level name that is not a number is skipped without an error, though its amp must
            // still be a number. This is one way an entry ends up with no levels; an empty map is
            // the other.
            if (const auto level = parse_signed_level(level_name)) buff.levels.push_back({*level, amp.get<double>()});
        }
        // Members arrive in text order, which puts "10" before "2", while amp_at_level needs
        // ascending levels. The stable sort keeps reading order for equal levels such as "+5" and
        // "5", and amp_at_level takes the last of them once that level is reached.
        std::stable_sort(buff.levels.begin(), buff.levels.end(),
                         [](const AmpLevel& a, const AmpLevel& b) { return a.level < b.level; });
        if (group && group->is_string()) {
            const std::string& text = group->get_ref<const std::string&>();
            auto found = std::find(groups.begin(), groups.end(), text);
            if (found == groups.end()) found = groups.insert(groups.end(), text);
            buff.exclusive_group = static_cast<uint32_t>(found - groups.begin());
        }
        buff.party_amp = kind->get_ref<const std::string&>() == "self_party_amp";
        buff.owner_only = restriction && restriction->get_ref<const std::string&>() == "owner_only";
        buff.crit_damage_taken = effect_kind && effect_kind->is_string() &&
                                 effect_kind->get_ref<const std::string&>() == "critical_damage_taken";
        // The table is keyed by skillId, not by the entry's name, so of two entries with the same
        // skillId the one read later wins.
        table.insert_or_assign(static_cast<int32_t>(skill_id->get<int64_t>()), std::move(buff));
    }
    return table;
}

PartyBuffCatalog party_buff_catalog_from(std::string_view json_text) {
    auto parsed = parse_party_buff_catalog(json_text);
    if (!parsed) {
        LOG_WARN(kRdpsCataloguesLog, "[RDPS] catalog parse failed: {} \xE2\x80\x94 rDPS disabled", parsed.error());
        return {};
    }
    for (const auto& [code, entry] : *parsed) {
        if (entry.levels.empty()) LOG_WARN(kRdpsCataloguesLog, "[RDPS] entry {} has no levels", code);
    }
    LOG_INFO(kRdpsCataloguesLog, "[RDPS] catalog loaded: {} buff skills", parsed->size());
    return std::move(*parsed);
}

const PartyBuffCatalog& load_party_buff_catalog(const std::optional<common::ReferenceData>& reference_data) {
    // Only the first call's reference data counts: later calls get the same table whatever they
    // pass, even if it came out empty.
    static const PartyBuffCatalog catalog = [&reference_data] {
        const auto text = catalog_document_text(reference_data, kPartyBuffCatalogFileName);
        if (!text) {
            LOG_WARN(kRdpsCataloguesLog, "[RDPS] catalog parse failed: {} \xE2\x80\x94 rDPS disabled", text.error());
            return PartyBuffCatalog{};
        }
        return party_buff_catalog_from(*text);
    }();
    return catalog;
}

// Integer division drops the last four digits: 11230045 becomes 11230000.
int32_t base_skill_code(int32_t skill_code) { return skill_code / 10000 * 10000; }

// Takes the last four digits without the final one: 11230045 leaves 45, which gives level 4.
int32_t skill_level_of(int32_t skill_code) { return (skill_code - base_skill_code(skill_code)) / 10; }

const CatalogBuff* find_party_buff(int32_t skill_code) {
    const PartyBuffCatalog& catalog = load_party_buff_catalog();
    // The lookup key ends in four zeros, so an entry whose skillId does not is never found here.
    const auto it = catalog.find(base_skill_code(skill_code));
    return it == catalog.end() ? nullptr : &it->second;
}

double amp_at_level(const CatalogBuff& entry, int32_t level) {
    // An entry without levels amplifies nothing.
    if (entry.levels.empty()) return 0;
    // Finds the highest listed level not above the wanted one. With levels 1, 5 and 10, level 7
    // uses the amp of 5 and level 20 that of 10; level 0, below them all, still gets the first
    // one's.
    size_t current = 0;
    while (current + 1 < entry.levels.size() && entry.levels[current + 1].level <= level) ++current;
    return entry.levels[current].amp;
}

// ---------------------------------------------------------------------------
// Direct-effect catalogue.

Result<GlobalEffectCatalog> parse_global_effect_catalog(std::string_view json_text) {
    auto document = common::json::parse_strict(json_text, kMaxCatalogBytes);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail(wrong_type(*document, "struct GlobalDocument"));
    const Json* effects = member(*document, "effects");
    if (!effects) return fail("missing field `effects`");
    if (!effects->is_object()) return fail(wrong_type(*effects, "a map"));

    GlobalEffectCatalog catalog;
    catalog.reserve(effects->size());
    for (const auto& [id_text, entry] : effects->items()) {
        // Here a bad id, level or amp refuses the whole document, where the party-buff parser
        // skips an unreadable level name.
        const auto id = parse_plain_number(id_text, UINT32_MAX);
        if (!id) return fail("invalid effect id \"" + id_text + "\"");
        if (!entry.is_object()) return fail(wrong_type(entry, "struct GlobalEffect"));
        const Json* debuff = member(entry, "targetDebuff");
        if (!debuff) return fail("missing field `targetDebuff`");
        if (!debuff->is_boolean()) return fail(wrong_type(*debuff, "a boolean"));
        const Json* group = member(entry, "group");
        if (!group) return fail("missing field `group`");
        if (!group->is_string()) return fail(wrong_type(*group, "a string"));
        const Json* levels = member(entry, "byLevel");
        if (!levels) return fail("missing field `byLevel`");
        if (!levels->is_object()) return fail(wrong_type(*levels, "a map"));

        GlobalEffect effect;
        effect.target_debuff = debuff->get<bool>();
        effect.group = group->get<std::string>();
        for (const auto& [level_text, amp_value] : levels->items()) {
            // The bound keeps the later cast to uint8_t lossless: "255" is the highest level
            // taken, "256" an error.
            const auto level = parse_plain_number(level_text, UINT8_MAX);
            if (!level) return fail("invalid effect level \"" + level_text + "\"");
            auto amp = read_global_amp(amp_value);
            if (!amp) return fail(amp.error());
            effect.by_level.insert_or_assign(static_cast<uint8_t>(*level), std::move(*amp));
        }
        catalog.insert_or_assign(static_cast<uint32_t>(*id), std::move(effect));
    }
    return catalog;
}

GlobalEffectCatalog global_effect_catalog_from(std::string_view json_text) {
    auto parsed = parse_global_effect_catalog(json_text);
    // The compiled-in document is checked by a test; a bad one switches
    // global crediting off instead of stopping the program.
    if (!parsed) {
        LOG_ERROR(kRdpsCataloguesLog, "[RDPS] global catalog parse failed: generated Global direct-effect catalog: {}",
                  parsed.error());
        return {};
    }
    LOG_INFO(kRdpsCataloguesLog, "[RDPS] global catalog loaded: {} effects", parsed->size());
    return std::move(*parsed);
}

const GlobalEffectCatalog& load_global_effect_catalog(const std::optional<common::ReferenceData>& reference_data) {
    static const GlobalEffectCatalog catalog = [&reference_data] {
        const auto text = catalog_document_text(reference_data, kGlobalEffectCatalogFileName);
        if (!text) {
            LOG_ERROR(kRdpsCataloguesLog,
                      "[RDPS] global catalog parse failed: generated Global direct-effect catalog: {}", text.error());
            return GlobalEffectCatalog{};
        }
        return global_effect_catalog_from(*text);
    }();
    return catalog;
}

const GlobalEffect* find_global_effect(uint32_t effect_id) {
    const GlobalEffectCatalog& catalog = load_global_effect_catalog();
    const auto it = catalog.find(effect_id);
    return it == catalog.end() ? nullptr : &it->second;
}

const GlobalAmp* amp_of_level(const GlobalEffect& effect, std::optional<uint8_t> level) {
    if (!level) return nullptr;
    // Needs the exact level, unlike amp_at_level: with levels 1 and 5 listed, level 3 gives
    // nullptr.
    const auto it = effect.by_level.find(*level);
    return it == effect.by_level.end() ? nullptr : &it->second;
}

std::optional<uint64_t> parse_effect_group(std::string_view text) {
    // One plus sign and leading zeros are allowed here, so "+7" and "007" both give 7, while "++7"
    // and an empty text give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Adds to what is already there, so repeated calls build up a sum per bucket and entity until
// drop_rdps_credit_map clears it. A percent of 20 with a share of 0.5 adds 10. The amp's own
// normal and critical figures play no part; only its bucket tables do.
void credit_rdps_share(bool critical, RdpsCreditMap& map, const GlobalAmp* amp, uint32_t entity, double share) {
    if (!amp) return;
    const BucketTable& buckets = critical ? amp->critical_buckets : amp->normal_buckets;
    for (const auto& [name, percent] : buckets) {
        // Tested before the map is touched, because indexing it would create an entry for a bucket
        // that earns nothing.
        if (!std::isfinite(percent) || percent <= 0) continue;
        map.buckets[std::string_view(name)][entity] += percent * share;
    }
}

void drop_rdps_credit_map(RdpsCreditMap& map) { map.buckets.clear(); }

}  // namespace gamedata
