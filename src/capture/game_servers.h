#pragma once
// The compiled-in table of the game's servers and its lookups.

#include <cstdint>
#include <optional>
#include <string_view>

namespace capture {

// The id of the first server, in table order, whose code equals the
// upper-cased input (the input is not trimmed).
std::optional<uint16_t> first_server_id_by_code(std::string_view code);

}  // namespace capture
