#pragma once
// The game's regional services and the pairing of a region with a server id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

// The seven region codes, in table order.
inline constexpr std::string_view kRegionCodes[] = {"TW", "KR", "NAW", "NAE", "EU", "AS", "LA"};

// The text trimmed of white space and upper-cased (a-z only), when it is one
// of the seven codes; display names such as "Europe" are not codes.
std::optional<std::string_view> canonical_region_code(std::string_view text);

// A server id of the global service: its last two digits are 01 to 50 and
// it lies in 1100-1599 or 2100-2599.
bool is_global_server_id(uint16_t server_id);

struct ServerScope {
    std::string region;  // canonical code
    uint16_t server_id = 0;

    bool operator==(const ServerScope&) const = default;
};

// The scope when the id belongs to the region: a global-service id only with
// the region its hundreds digit names (1 NAE, 2 NAW, 3 EU, 4 LA, 5 AS); ids
// 1001-1018 and 2001-2018 only with "TW" or "KR"; every other pair none.
std::optional<ServerScope> build_server_scope(std::string_view region, uint16_t server_id);

}  // namespace capture
