/*
 * Finds the colour of a world object by binary search in a fixed table built into the program.
 */
#include "gamedata/hidden_cubes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace gamedata {

namespace {

// Sorted by object code.
constexpr std::pair<uint32_t, std::string_view> kCatalogue[] = {
    {1200036, "gold"}, {1200037, "gold"}, {1200039, "red"},  {1200040, "red"},  {1200041, "red"},
    {1200667, "gold"}, {1201502, "gold"}, {1201503, "red"},  {1201504, "red"},  {1201505, "gold"},
    {1300081, "gold"}, {1300082, "gold"}, {1300754, "gold"}, {1301199, "red"},  {1301200, "red"},
    {1301242, "gold"}, {1301243, "gold"}, {1301244, "red"},  {1301245, "red"},
};

}  // namespace

std::optional<std::string_view> hidden_cube_color(uint32_t object_code) {
    // lower_bound gives the first row not below the code, so an unlisted 1200038 lands on 1200039
    // and the equality test turns it away; a row added out of order could be missed.
    auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), object_code,
                               [](const auto& row, uint32_t code) { return row.first < code; });
    if (it == std::end(kCatalogue) || it->first != object_code) return std::nullopt;
    return it->second;
}

}  // namespace gamedata
