#pragma once
// The game's regional services: region codes, the regions of the global
// service and the UTC offset of the game servers' wall clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace gamedata {

inline constexpr const char* kRegionSettingKey = "vavUzuve.region";
inline constexpr const char* kServerUtcOffsetSettingKey = "vavUzuve.serverUtcOffsetMinutes";

struct Region {
    std::string code;
    std::string name;
    // Standard offset; for "EU" its summer value.
    int32_t utc_offset_minutes = 0;
    // Hundreds digit of the region's server ids on the global service (1..5);
    // absent for the regions that share the ids 1001-1018 and 2001-2018.
    std::optional<int> server_block;
};

using RegionTable = std::vector<Region>;

// Reads the region document ("regions": [{code, name, utcOffsetMinutes,
// serverBlock?}]).
Result<RegionTable> parse_region_table(std::string_view json_text);

// The compiled-in table, read on first use; empty (every region unknown) when
// it cannot be read.
const RegionTable& region_table();


// Trimmed and upper-cased (a-z only), then one of the table's codes exactly.
// The answer points into the table, which lives for the whole process.
std::optional<std::string_view> canonical_region_code(std::string_view text);

// The table row of a canonical code, or nullptr.
const Region* region_by_code(std::string_view canonical_code);

// A server id of the global service: id mod 100 in 1..50, id in 1100..1599
// or 2100..2599; its hundreds digit names the region.
bool is_global_server_id(uint16_t server_id);

// The region of a global-service server id's block ("NAE" for 11xx/21xx ...).
std::optional<std::string_view> global_region_of_server(uint16_t server_id);

// True for the regions of the global service ("NAW", "NAE", "EU", "AS", "LA").
bool is_global_region(std::optional<std::string_view> text);

// True when the user plays on the global service: the local server id when the
// store holds one, else the region setting.
bool is_global_service(std::optional<uint16_t> local_server_id, std::optional<std::string_view> region_setting);

// Minutes to add to UTC to get the game servers' wall clock at `now_unix_ms`,
// from the two settings' values; a valid override (-840..840) wins.
int32_t server_utc_offset_minutes(std::optional<std::string_view> region_setting,
                                  std::optional<std::string_view> offset_override, int64_t now_unix_ms);

}  // namespace gamedata
