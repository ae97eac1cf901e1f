#pragma once
// The dungeon names of the party room (data/party_dungeons.json, compiled
// in), keyed by the room's dungeon id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace gamedata {

// "Name (Difficulty · Mode · Stage N)", or the name alone; absent for an id
// the table lacks. A table that does not parse is empty (one warning).
std::optional<std::string> party_dungeon_name(uint32_t dungeon_id);

// The same from a given table document (an object keyed by decimal ids).
std::optional<std::string> party_dungeon_name(const nlohmann::json& table, uint32_t dungeon_id);

}  // namespace gamedata
