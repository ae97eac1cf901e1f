#pragma once
// The checklist's compiled-in metadata: the NPC shops ("commandNpcs": mob
// code -> {"goods": [...]}) and the purchase limits ("commands": goods id ->
// {"cap": n}).

#include <nlohmann/json_fwd.hpp>

namespace gamedata {

// Parsed once on first use. Until the character tracking ships its document
// this is null, and the shop placeholders are never added.
const nlohmann::json& load_checklist_metadata();

}  // namespace gamedata
