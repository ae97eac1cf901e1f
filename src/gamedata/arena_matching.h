#pragma once
// Arena maps: whether the current map is an arena.

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "common/result.h"

namespace gamedata {

using ArenaMapSet = std::unordered_set<uint32_t>;

// Reads the arena map document ("maps": [{"id": ...}]); entries without a
// usable id are skipped, a missing "maps" array fails.
Result<ArenaMapSet> parse_arena_maps(std::string_view json_text);

// The compiled-in set, read on first use; empty when it cannot be read.
const ArenaMapSet& arena_maps();

bool is_arena_map(uint32_t map_id);

}  // namespace gamedata
