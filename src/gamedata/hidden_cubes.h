#pragma once
// The hidden-cube catalogue: the world objects that are hidden cubes or
// treasure boxes, with the colour the pages show them in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace gamedata {

// "gold" or "red" for a catalogued object code; nothing for any other.
std::optional<std::string_view> hidden_cube_color(uint32_t object_code);

}  // namespace gamedata
