#pragma once
// Files of web/ and data/ compiled into the program, looked up by their path
// relative to the source tree ("web/index.html", "data/servers.json").

#include <optional>
#include <string_view>
#include <vector>

namespace common {

std::optional<std::string_view> embedded_file(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string_view> embedded_paths();

}  // namespace common
