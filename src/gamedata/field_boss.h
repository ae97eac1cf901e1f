#pragma once
// The field-boss catalogue: the field bosses worth tracking, each with its
// mob code, spawn-point id, zone and, for some, fixed spawn times. Two
// documents ship compiled in: the regional one and the Global one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace gamedata {

struct Schedule {
    std::vector<uint8_t> days;  // 0 = Sunday
    std::optional<int64_t> timeOfDaySeconds;
    std::vector<int64_t> timesOfDaySeconds;
    std::optional<int64_t> cycleMinutes;
    int64_t fromSeconds = 0;
};

struct RegionInfo {
    std::string en;
    std::string ko;
    std::string zh;
};

struct FieldBoss {
    int32_t code = 0;
    std::optional<int32_t> timerCode;
    std::string region;  // zone key
    std::optional<Schedule> spawn;
};

struct Catalogue {
    std::vector<FieldBoss> bosses;
    std::map<std::string, RegionInfo> regions;
};

// The whole document or the reader's error; there is no partial catalogue.
Result<Catalogue> parse_field_boss_catalogue(std::string_view text);

// Parsed once on first use. An unreadable regional document is logged once
// and gives an empty catalogue.
const Catalogue& load_field_boss_catalogue();
const Catalogue& load_global_field_boss_catalogue();
const Catalogue& field_boss_catalogue(bool global);

// 20 "abyssLower", 22 "abyssMiddle", 1010 "verteron", 1011 "eltnen",
// 1110 "altgard", 1111 "morheim"; other maps none.
std::optional<std::string_view> zone_key_for_map(int32_t map_id);

// True when the chosen catalogue lists a boss with this code in the zone of
// the map.
bool is_field_boss_of_map(int32_t code, int32_t map_id, bool global);

}  // namespace gamedata
