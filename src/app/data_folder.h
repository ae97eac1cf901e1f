#pragma once
// Where the program keeps its own files.

#include <filesystem>

#include "common/result.h"

namespace app {

inline constexpr const char* kDataFolderName = "movrix-dps-meter";

// The user's application-data folder: $APPDATA when set, else
// $XDG_DATA_HOME, else ~/.local/share. An error text when none can be named.
Result<std::filesystem::path> user_app_data_folder();

// The fallback when the user's folder cannot be named: a folder of this user
// under the temporary folder, "movrix-dps-meter-<uid>", created 0700. When
// that name is taken by a symbolic link, another user or a non-folder, a
// fresh private folder beside it is made instead.
std::filesystem::path temp_data_folder();

// The user's folder joined with "movrix-dps-meter", else temp_data_folder().
// Not created here (the temporary fallback is).
std::filesystem::path default_data_folder();

// Creates the folder and missing parents, each with mode 0700 when it is
// created here. Errors are returned, not logged.
Status create_data_folder(const std::filesystem::path& folder);

}  // namespace app
