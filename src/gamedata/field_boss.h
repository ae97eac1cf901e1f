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

#include "common/json.h"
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

// The `Schedule` keys of one JSON object, strictly typed; other keys of the
// object are left to the caller. The world-event documents read their rows
// with it as well.
Result<Schedule> parse_schedule(const common::json::Json& value, std::string_view context = "spawn");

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

// The boss code of the first boss of the chosen catalogue whose "timerCode"
// is `timer_code` (the timer packet carries timer codes).
std::optional<int32_t> field_boss_code_for_timer_code(uint32_t timer_code, bool global);

// The zone's name in the language ("zh-Hans", "zh-Hant" and "zh" pick the
// Chinese text, "ko" the Korean one, anything else the English one; an
// empty pick falls back to English). Zones always come from the regional
// catalogue; an unknown key answers the key itself.
std::string field_boss_region_name(std::string_view zone_key, std::string_view language);
// The same with the zones of the given catalogue.
std::string field_boss_region_name(const Catalogue& catalogue, std::string_view zone_key, std::string_view language);

// The schedule's next start strictly after `now_ms`, in UTC milliseconds.
// The schedule's days and times are the servers' wall clock, `offset_minutes`
// ahead of UTC; today and the next seven server days are searched, each
// day's times in list order. None when those eight days hold no start.
std::optional<int64_t> next_start_ms(const Schedule& schedule, int64_t now_ms, int32_t offset_minutes);

}  // namespace gamedata
