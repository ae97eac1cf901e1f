#pragma once
// What kind of place a game map is: instanced content, an arena, a contested
// zone or the open world.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace gamedata {

// The numbers are those of the store's map-kind query, which answers 4 for a
// map that is not in the catalogue.
enum class LocationKind : uint8_t { Pve = 0, Arena = 1, Mixed = 2, World = 3 };

using LocationCatalogue = std::unordered_map<uint32_t, LocationKind>;

std::optional<LocationKind> location_kind_from_text(std::string_view text);

// Reads the catalogue document ("maps": {"<map id>": {"kind": ...}}); a bad
// key, a missing or unknown kind, or one map listed twice fails the whole
// document.
Result<LocationCatalogue> parse_combat_locations(std::string_view json_text);

// The compiled-in catalogue, read on first use; empty when it cannot be read.
const LocationCatalogue& combat_location_catalogue();

// None when the map is not in the catalogue.
std::optional<LocationKind> combat_location_kind(uint32_t map_id);

}  // namespace gamedata
