/*
 * Turns loose region text into a fixed code and checks that a server id belongs to it. The scope
 * builder runs the other two functions first, so its result holds a canonical code.
 */
#include "capture/regions.h"

#include "common/text.h"

namespace capture {

std::optional<std::string_view> canonical_region_code(std::string_view text) {
    std::string upper(common::trim_unicode_space(text));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (std::string_view code : kRegionCodes) {
        // The view returned points into the constant table, not into the local upper-cased copy,
        // so it stays valid after the return.
        if (upper == code) return code;
    }
    return std::nullopt;
}

bool is_global_server_id(uint16_t server_id) {
    const unsigned last_two = server_id % 100;
    const bool in_blocks = (server_id >= 1100 && server_id <= 1599) || (server_id >= 2100 && server_id <= 2599);
    return in_blocks && last_two >= 1 && last_two <= 50;
}

std::optional<ServerScope> build_server_scope(std::string_view region, uint16_t server_id) {
    auto code = canonical_region_code(region);
    if (!code) return std::nullopt;
    if (is_global_server_id(server_id)) {
        static constexpr std::string_view kBlockRegions[] = {"NAE", "NAW", "EU", "LA", "AS"};
        // For 1305 this is 13 % 10 - 1 = 2, which is EU. The id check above limits the digit to
        // 1-5, which keeps the index inside the table.
        const unsigned block = (server_id / 100) % 10 - 1;
        if (*code != kBlockRegions[block]) return std::nullopt;
        return ServerScope{std::string(*code), server_id};
    }
    const bool home_id = (server_id >= 1001 && server_id <= 1018) || (server_id >= 2001 && server_id <= 2018);
    if (home_id && (*code == "TW" || *code == "KR")) return ServerScope{std::string(*code), server_id};
    return std::nullopt;
}

}  // namespace capture
