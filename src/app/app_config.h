#pragma once
// The compiled-in configuration of the program.

#include <cstdint>
#include <string_view>

namespace app {

inline constexpr std::string_view kAppIdentifier = "com.movrix.dps-meter";
inline constexpr std::string_view kProductName = "movrix";
inline constexpr std::string_view kAppVersion = "1.1.55";
// The release's build instant (2026-10-30 11:09:32 UTC).
inline constexpr int64_t kBuildUnixSeconds = 1793358572;

}  // namespace app
