#pragma once
// What the own character's wings, pets and genus slots are worth: the wing
// catalogue, the pet catalogue with the genus group table, and the genus
// stat names. Each document ships in data/ and is read once, on first use;
// a document that does not read leaves its table empty (one warning), and
// every lookup in it then misses.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace gamedata {

// Stat token -> value, in token order.
using StatRow = std::map<std::string, int64_t>;

struct WingInfo {
    std::string name_en;
    std::string grade;
    StatRow equip_stats;
    std::map<std::string, StatRow> owned_by_level;  // level text -> stats
    bool operator==(const WingInfo&) const = default;
};

struct GenusStatInfo {
    std::string token;
    std::optional<std::string> en;
    bool operator==(const GenusStatInfo&) const = default;
};

using WingCatalogue = std::unordered_map<uint32_t, WingInfo>;
using PetCatalogue = std::unordered_map<uint32_t, std::string>;  // pet id -> genus group
using GenusGroupTable = std::unordered_map<std::string, std::unordered_map<uint8_t, StatRow>>;
using GenusStatTable = std::unordered_map<uint16_t, GenusStatInfo>;

// The document readers. A structural or type error fails the whole
// document; a member whose name is not a number in range loses its row only.
Result<WingCatalogue> read_wing_catalogue(std::string_view text);
Result<PetCatalogue> read_pet_catalogue(std::string_view text);
Result<GenusGroupTable> read_genus_group_table(std::string_view text);
Result<GenusStatTable> read_genus_stat_table(std::string_view text);

// A member name as a number: an optional single "+", then decimal digits
// (leading zeros allowed), at most `max`.
std::optional<uint64_t> catalogue_number(std::string_view name, uint64_t max);

// The tables built from the shipped documents on first use.
const WingCatalogue& wing_catalogue();
const PetCatalogue& pet_catalogue();
const GenusGroupTable& genus_group_table();
const GenusStatTable& genus_stat_table();

// The same from a given text: a document that does not read logs one
// warning naming `document` and gives an empty table.
WingCatalogue wing_catalogue_from(std::string_view text, std::string_view document);
PetCatalogue pet_catalogue_from(std::string_view text, std::string_view document);
GenusGroupTable genus_group_table_from(std::string_view text, std::string_view document);
GenusStatTable genus_stat_table_from(std::string_view text, std::string_view document);

const WingInfo* wing_info(uint32_t wing_id);
bool is_catalogued_wing(uint32_t wing_id);
// The row's owned stats at the enchant level written without leading zeros;
// empty when the row has no such level.
StatRow wing_owned_effects(const WingInfo& row, uint8_t level);

std::optional<std::string_view> pet_group_of(uint32_t pet_id);
const StatRow* genus_group_level_stats(std::string_view group, uint8_t level);

const GenusStatInfo* genus_stat_info(uint16_t stat_id);
// The English name when the row has one (even empty), else the token.
std::string_view genus_stat_display_name(const GenusStatInfo& row);

}  // namespace gamedata
