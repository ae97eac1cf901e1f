#pragma once
// The checklist's compiled-in metadata (data/checklist_metadata.json): the
// caps and sharing of the game's counters (tickets, passes, attendance,
// quest-scroll commands and their shop NPCs, cash-shop goods, morph
// recipes) and the "catalog" the pages show.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace gamedata {

// Parsed once on first use and read-only afterwards. A document that does
// not parse is logged and reads as null, so every look-up answers null.
const nlohmann::json& load_checklist_metadata();

// section -> id (decimal) -> field; null at the first missing step.
const nlohmann::json& checklist_metadata_field(std::string_view section, uint64_t id, std::string_view field);

// The reading of `text` as a metadata document: null when it does not parse
// or is not an object; `error` then says why.
nlohmann::json parse_checklist_metadata(std::string_view text, std::string* error = nullptr);

}  // namespace gamedata
