#pragma once
// The compiled-in configuration of the program.

#include <cstdint>
#include <string_view>

#include "common/app_version.h"

namespace app {

inline constexpr std::string_view kAppIdentifier = "com.movrix.dps-meter";
inline constexpr std::string_view kProductName = "movrix";
using common::kAppVersion;
// The release's build instant (2026-10-30 11:09:32 UTC).
inline constexpr int64_t kBuildUnixSeconds = 1793358572;
inline constexpr std::string_view kAppDescription = "movrix DPS - AION 2 real-time DPS overlay";

// The one window opened at start; every other window is created at run time.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowPage = "index.html";
// Initial size of the main window; the pages may resize it later.
inline constexpr int kMainWindowWidth = 400;
inline constexpr int kMainWindowHeight = 300;
// The meter page fits its columns down to this size (its page tests check it).
inline constexpr int kMainWindowMinWidth = 280;
inline constexpr int kMainWindowMinHeight = 200;

// Name of the single-instance lock; the restore socket appends ".restore".
inline constexpr std::string_view kInstanceName = "movrix.DPS.instance.v1";

}  // namespace app
