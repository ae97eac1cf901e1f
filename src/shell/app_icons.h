#pragma once
// The program's icon set: one emblem rendered at build time to the sizes
// the window list, the task bar and the tray ask for, compiled in under
// "icons/".

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace shell {

// The tray's icon name, and the folder below the data folder that holds it
// as an icon theme ("hicolor/<n>x<n>/apps/<name>.png").
inline constexpr std::string_view kTrayIconName = "movrix-dps-meter";
inline constexpr std::string_view kTrayIconFolder = "icons";

struct ProgramIcon {
    std::string_view path;  // embedded path, e.g. "icons/32x32.png"
    std::string_view png;
    int size = 0;  // width and height in pixels
};

// Every compiled-in icon that decodes as a square image, smallest first.
// Needs GDK's image loaders (no display).
std::vector<ProgramIcon> program_icons();

// Makes the icon set GTK's default window icon, so every window shows it in
// the window list and the task bar. Main thread.
Status use_program_icons();

// Writes the icon set as an icon theme into `folder` (created 0700, files
// 0600, a file already holding the same bytes is left alone) for the tray,
// whose host reads the image from a path. Answers `folder`.
Result<std::filesystem::path> write_tray_icon_theme(const std::filesystem::path& folder);

}  // namespace shell
