#pragma once
// The timetable of the game's timed world events. Two documents ship
// compiled in, the regional one and the Global one; their times are the game
// servers' wall clock, read with the field-boss catalogue's `Schedule`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gamedata/field_boss.h"

namespace gamedata {

struct WorldEvent {
    std::string kind;
    Schedule schedule;
};

// {"events": [{"kind": …, <Schedule keys>}, …]}: "kind" required, a key
// given twice or a value of the wrong type fails the whole document; other
// keys are ignored.
Result<std::vector<WorldEvent>> parse_world_event_schedule(std::string_view text);

// Parsed once on first use. An unreadable regional document is logged once
// and gives no events; an unreadable Global one is a defective build.
const std::vector<WorldEvent>& load_world_event_schedule();
const std::vector<WorldEvent>& load_global_world_event_schedule();

// One answer row of the world-event schedule.
struct WorldEventStart {
    std::string kind;
    int64_t startsAtMs = 0;
    bool operator==(const WorldEventStart&) const = default;
};

// The next start of every event of the catalogue strictly after `now_ms`,
// then "riftPortal" (Global servers only) and "blackCloudMerchant", which
// no document carries; events without a start in the eight-day window give
// no row. Each step sorts stably on the start alone, so equal starts keep
// catalogue order before the added kinds. A known artifact-war start
// replaces the first "artifactWar" row's start (unused when there is none).
std::vector<WorldEventStart> world_event_starts(const std::vector<WorldEvent>& catalogue, bool global, int64_t now_ms,
                                                int32_t offset_minutes, std::optional<int64_t> artifact_war_start);

// [{"kind": …, "startsAtMs": …}, …]
std::string serialize_world_event_starts(const std::vector<WorldEventStart>& rows);

}  // namespace gamedata
