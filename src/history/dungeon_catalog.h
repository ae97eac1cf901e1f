#pragma once
// The dungeon catalogue compiled into the program (which dungeon each boss
// mob code belongs to, and the map ids of each dungeon's instance maps) and
// the job text and job id of a saved actor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/containers.h"
#include "store/ids.h"

namespace history {

struct DungeonEntry {
    std::string english_name;
    std::vector<int64_t> map_ids;
};

struct DungeonBoss {
    std::string dungeon;
    std::string difficulty;
    // The code the boss is counted under (the first phase's for later phases).
    int64_t counted_code = 0;
    bool final_boss = false;
    // Phase 1-4 of a multi-phase last boss, else 0.
    int stage = 0;
};

struct DungeonCatalog {
    std::map<std::string, DungeonEntry, std::less<>> dungeons;
    std::map<int64_t, DungeonBoss> bosses;
};

// Entries of another shape than expected are left out, as if absent.
Result<DungeonCatalog> parse_dungeon_catalog(std::string_view json_text);
// The compiled-in catalogue, parsed once on first use (concurrent first
// uses wait for the one parse).
const DungeonCatalog& dungeon_catalog();

std::optional<std::string> dungeon_of_boss(int64_t mob_code);
bool dungeon_has_map(std::string_view dungeon, int64_t map_id);

// A saved actor's job text and job id: a job text is kept; its id is the
// named class's, else the roster class's, else 0. Without a job text the
// roster class names both.
std::pair<std::string, int32_t> class_job(std::string_view job, std::string_view nickname,
                                          const store::HashMap<std::string, store::ClassIndex>& roster);

}  // namespace history
