/*
 * Reads four JSON documents about wings, pets and genus stats into hash tables and serves lookups
 * from them. The readers share parse_document for the syntax, check the types of their rows, stop
 * at the first error and use catalogue_number to turn member names into numeric keys. Text from a
 * caller and text embedded in the program both reach a reader through from_text, which trades an
 * error for a warning and an empty table. The embedded tables are function-local statics, built on
 * first call and constant afterwards, so lookups can hand out pointers and views into them.
 */
#include "gamedata/genus_pets.h"

#include <initializer_list>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/embedded.h"
#include "logging/logger.h"

namespace gamedata {
namespace {

using Json = nlohmann::json;

constexpr const char* kGenusPetsLog = "gamedata::genus_pets";
constexpr const char* kWingDocument = "data/wing_catalogue.json";
constexpr const char* kPetDocument = "data/pet_catalogue.json";
constexpr const char* kGroupDocument = "data/genus_group_table.json";
constexpr const char* kStatDocument = "data/genus_stat_table.json";

// Thrown from inside the parser callback to abandon the parse. It is not a Json::exception, so
// parse_document needs a separate catch for it.
struct RepeatedKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole document. A member name repeated inside one object keeps its
// last value, except the keys a row is read by: given twice in one row they
// are an error.
Result<Json> parse_document(std::string_view text, std::initializer_list<const char*> row_keys) {
    const std::set<std::string, std::less<>> read(row_keys.begin(), row_keys.end());
    std::set<std::string, std::less<>> seen;
    try {
        Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
            // The root object starts at depth 0 and each row at depth 1, so the set is emptied
            // once per row. Two rows may therefore both carry "grade".
            if (event == Json::parse_event_t::object_start && depth == 1) seen.clear();
            // Depth 2 means the keys directly inside a row. Row names (depth 1) and the stat
            // tokens of a nested object (depth 3 or more) are not checked, so a repeat there keeps
            // its last value.
            if (event == Json::parse_event_t::key && depth == 2 && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (read.contains(key) && !seen.insert(key).second) throw RepeatedKey("key `" + key + "` given twice");
            }
            // Returning true keeps the parsed value; false would drop it from the document.
            return true;
        };
        // The two flags turn exceptions on and comments off, so a syntax error arrives in the
        // Json::exception handler below.
        Json document = Json::parse(text.begin(), text.end(), callback, true, false);
        if (!document.is_object()) return fail("the document is not an object");
        return document;
    } catch (const RepeatedKey& e) {
        return fail(e.what());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<StatRow> read_stat_row(const Json& value) {
    if (!value.is_object()) return fail("a stat row is not an object");
    StatRow row;
    for (const auto& [token, number] : value.items()) {
        // The unsigned case needs its own range check, because 9223372036854775808 would turn
        // negative in the int64_t conversion. Negative integers take the other branch and are
        // accepted, while 5.0 is a floating-point value and is refused.
        if (number.is_number_unsigned()) {
            if (number.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return fail("stat `" + token + "` is out of range");
            }
        } else if (!number.is_number_integer()) {
            return fail("stat `" + token + "` is not a whole number");
        }
        row[token] = number.get<int64_t>();
    }
    return row;
}

// An optional key that is absent gives an empty string, so the caller cannot tell it from an empty
// text. A key that is present must hold a string even when optional; null is an error.
Result<std::string> read_string(const Json& row, const char* key, bool required) {
    auto it = row.find(key);
    if (it == row.end()) {
        if (required) return fail(std::string("missing `") + key + "`");
        return std::string();
    }
    if (!it->is_string()) return fail(std::string("`") + key + "` is not a string");
    return it->get<std::string>();
}

template <typename Table>
Table from_text(Result<Table> (*reader)(std::string_view), std::string_view text, std::string_view document) {
    auto table = reader(text);
    if (table) return std::move(*table);
    LOG_WARN(kGenusPetsLog, "{} cannot be read, its table stays empty: {}", document, table.error());
    return Table{};
}

// Handles the one failure from_text cannot see, a document that is not embedded. Both cases end in
// an empty table, so callers need no error path.
template <typename Table>
Table shipped(Result<Table> (*reader)(std::string_view), const char* document) {
    const auto text = common::embedded_file(document);
    if (!text) {
        LOG_WARN(kGenusPetsLog, "{} is not in the program, its table stays empty", document);
        return Table{};
    }
    return from_text(reader, *text, document);
}

}  // namespace

std::optional<uint64_t> catalogue_number(std::string_view name, uint64_t max) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, so value never exceeds max. With max 255, "256"
        // reaches value 25 and digit 6, and 25 > (255 - 6) / 10 = 24 refuses it; for "255" the
        // limit is 25 and it passes. The subtraction needs max to be at least 9, or it would wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<WingCatalogue> read_wing_catalogue(std::string_view text) {
    // These are the keys the loop below reads. A key newly read from the row belongs in this list
    // too, or a repeated one would silently keep its last value.
    auto document = parse_document(text, {"name_en", "grade", "equip_stats", "owned_by_level"});
    if (!document) return fail(document.error());
    WingCatalogue catalogue;
    for (const auto& [name, value] : document->items()) {
        if (!value.is_object()) return fail("row " + name + " is not an object");
        WingInfo row;
        auto name_en = read_string(value, "name_en", false);
        auto grade = read_string(value, "grade", false);
        if (!name_en) return fail("row " + name + ": " + name_en.error());
        if (!grade) return fail("row " + name + ": " + grade.error());
        row.name_en = std::move(*name_en);
        row.grade = std::move(*grade);
        if (auto it = value.find("equip_stats"); it != value.end()) {
            auto stats = read_stat_row(*it);
            if (!stats) return fail("row " + name + ": " + stats.error());
            row.equip_stats = std::move(*stats);
        }
        if (auto it = value.find("owned_by_level"); it != value.end()) {
            if (!it->is_object()) return fail("row " + name + ": `owned_by_level` is not an object");
            for (const auto& [level, stats_value] : it->items()) {
                auto stats = read_stat_row(stats_value);
                if (!stats) return fail("row " + name + ": " + stats.error());
                // The level stays text and is not checked as a number; wing_owned_effects has to
                // look it up by the same spelling.
                row.owned_by_level[level] = std::move(*stats);
            }
        }
        // The name is converted only after the whole row has been checked, so a malformed row
        // fails the document even if its name is no number and the row would have been dropped.
        if (auto id = catalogue_number(name, std::numeric_limits<uint32_t>::max())) {
            // "+7", "07" and "7" are different members but one id. Json walks members in byte
            // order of their names, so "7" comes last and its row stays.
            catalogue.insert_or_assign(static_cast<uint32_t>(*id), std::move(row));
        }
    }
    return catalogue;
}

Result<PetCatalogue> read_pet_catalogue(std::string_view text) {
    auto document = parse_document(text, {"group"});
    if (!document) return fail(document.error());
    PetCatalogue catalogue;
    for (const auto& [name, value] : document->items()) {
        if (!value.is_object()) return fail("row " + name + " is not an object");
        auto group = read_string(value, "group", true);
        if (!group) return fail("row " + name + ": " + group.error());
        if (auto id = catalogue_number(name, std::numeric_limits<uint32_t>::max())) {
            catalogue.insert_or_assign(static_cast<uint32_t>(*id), std::move(*group));
        }
    }
    return catalogue;
}

Result<GenusGroupTable> read_genus_group_table(std::string_view text) {
    // With no row keys listed, nothing is refused as repeated: a level given twice in a group
    // keeps its last value.
    auto document = parse_document(text, {});
    if (!document) return fail(document.error());
    GenusGroupTable table;
    for (const auto& [group, levels] : document->items()) {
        if (!levels.is_object()) return fail("group " + group + " is not an object");
        // Creates the group's entry before its levels are read, so a group without a usable level
        // is present but empty. genus_group_level_stats answers null for it, as for an unknown
        // group.
        auto& rows = table[group];
        for (const auto& [level, value] : levels.items()) {
            auto stats = read_stat_row(value);
            if (!stats) return fail("group " + group + ": " + stats.error());
            // Levels must fit 8 bits: "255" is kept, while "256" loses only that level and the
            // rest of the group stays.
            if (auto number = catalogue_number(level, std::numeric_limits<uint8_t>::max())) {
                rows.insert_or_assign(static_cast<uint8_t>(*number), std::move(*stats));
            }
        }
    }
    return table;
}

Result<GenusStatTable> read_genus_stat_table(std::string_view text) {
    auto document = parse_document(text, {"token", "en"});
    if (!document) return fail(document.error());
    GenusStatTable table;
    for (const auto& [name, value] : document->items()) {
        if (!value.is_object()) return fail("row " + name + " is not an object");
        GenusStatInfo row;
        auto token = read_string(value, "token", true);
        if (!token) return fail("row " + name + ": " + token.error());
        row.token = std::move(*token);
        // A null "en" counts as absent here, which read_string would refuse. The optional then
        // stays unset and genus_stat_display_name uses the token.
        if (auto en = value.find("en"); en != value.end() && !en->is_null()) {
            if (!en->is_string()) return fail("row " + name + ": `en` is not a string");
            row.en = en->get<std::string>();
        }
        if (auto id = catalogue_number(name, std::numeric_limits<uint16_t>::max())) {
            table.insert_or_assign(static_cast<uint16_t>(*id), std::move(row));
        }
    }
    return table;
}

WingCatalogue wing_catalogue_from(std::string_view text, std::string_view document) {
    return from_text(&read_wing_catalogue, text, document);
}
PetCatalogue pet_catalogue_from(std::string_view text, std::string_view document) {
    return from_text(&read_pet_catalogue, text, document);
}
GenusGroupTable genus_group_table_from(std::string_view text, std::string_view document) {
    return from_text(&read_genus_group_table, text, document);
}
GenusStatTable genus_stat_table_from(std::string_view text, std::string_view document) {
    return from_text(&read_genus_stat_table, text, document);
}

const WingCatalogue& wing_catalogue() {
    static const WingCatalogue table = shipped(&read_wing_catalogue, kWingDocument);
    return table;
}
const PetCatalogue& pet_catalogue() {
    static const PetCatalogue table = shipped(&read_pet_catalogue, kPetDocument);
    return table;
}
const GenusGroupTable& genus_group_table() {
    static const GenusGroupTable table = shipped(&read_genus_group_table, kGroupDocument);
    return table;
}
const GenusStatTable& genus_stat_table() {
    static const GenusStatTable table = shipped(&read_genus_stat_table, kStatDocument);
    return table;
}

const WingInfo* wing_info(uint32_t wing_id) {
    const auto& table = wing_catalogue();
    auto it = table.find(wing_id);
    return it == table.end() ? nullptr : &it->second;
}

bool is_catalogued_wing(uint32_t wing_id) { return wing_catalogue().contains(wing_id); }

StatRow wing_owned_effects(const WingInfo& row, uint8_t level) {
    // to_string promotes the uint8_t to int, so level 5 looks up "5" and not the character with
    // code 5. The result is a copy, independent of the row.
    auto it = row.owned_by_level.find(std::to_string(level));
    return it == row.owned_by_level.end() ? StatRow{} : it->second;
}

// The view points at the string held in the static table, so it stays valid for the rest of the
// run.
std::optional<std::string_view> pet_group_of(uint32_t pet_id) {
    const auto& table = pet_catalogue();
    auto it = table.find(pet_id);
    if (it == table.end()) return std::nullopt;
    return std::string_view(it->second);
}

const StatRow* genus_group_level_stats(std::string_view group, uint8_t level) {
    const auto& table = genus_group_table();
    // The table is keyed by std::string without a transparent hash, so the view has to be copied
    // into a string for the lookup.
    auto rows = table.find(std::string(group));
    if (rows == table.end()) return nullptr;
    auto row = rows->second.find(level);
    return row == rows->second.end() ? nullptr : &row->second;
}

const GenusStatInfo* genus_stat_info(uint16_t stat_id) {
    const auto& table = genus_stat_table();
    auto it = table.find(stat_id);
    return it == table.end() ? nullptr : &it->second;
}

// Both arms are strings held by the row, so no temporary is made and the view lasts as long as the
// row does. Do not pass a temporary row and keep the result.
std::string_view genus_stat_display_name(const GenusStatInfo& row) { return row.en ? *row.en : row.token; }

}  // namespace gamedata
