#pragma once
// Where the program keeps its own files.

#include <filesystem>

#include "common/result.h"

namespace app {

inline constexpr const char* kDataFolderName = "movrix-dps-meter";

// $APPDATA when set, else $XDG_DATA_HOME, else ~/.local/share; then the
// program's folder. Not created here.
std::filesystem::path default_data_folder();

}  // namespace app
