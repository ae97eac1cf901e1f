#pragma once
// Puts the meter window back where and as large as the user left it and
// keeps it on top.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace app {
class AppHandle;
}
namespace config {
class Settings;
}

namespace shell {

// A saved coordinate ("window.x" / "window.y"): an optional "+" or "-" and
// decimal digits only, inside the signed 32-bit range, and at least -9999.
std::optional<int32_t> parse_window_coordinate(std::string_view text);

// The saved position when both coordinates are present and valid.
std::optional<std::pair<int32_t, int32_t>> saved_window_position(std::optional<std::string_view> x,
                                                                 std::optional<std::string_view> y);

// The saved inner size ("window.width" / "window.height", logical pixels)
// when both are numbers from the meter's least size to 32767.
std::optional<std::pair<int, int>> saved_window_size(const config::Settings* settings);

// Moves the main window's outer top-left corner to the saved position (in
// physical pixels) when there is one, at the saved size, then sets it
// always on top. Silent
// when there is no main window.
void place_main_window(app::AppHandle& app, std::optional<std::string_view> x, std::optional<std::string_view> y);

}  // namespace shell
