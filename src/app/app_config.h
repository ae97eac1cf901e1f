#pragma once
// The compiled-in configuration of the program.

#include <string_view>

namespace app {

inline constexpr std::string_view kAppIdentifier = "com.movrix.dps-meter";
inline constexpr std::string_view kProductName = "movrix";
inline constexpr std::string_view kAppVersion = "1.1.55";

}  // namespace app
