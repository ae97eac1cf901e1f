#pragma once
// The pages' cached icons: one file per key in the data folder's
// "icon_cache", holding the page's text unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace desktop {

inline constexpr const char* kIconCacheFolder = "icon_cache";

// A key names one plain file inside the cache: not empty, not starting with
// ".", no "/", "\\" or NUL.
bool is_icon_key(std::string_view key);

// The stored text; none for a refused key or a missing, unreadable or
// non-UTF-8 file.
std::optional<std::string> read_cached_icon(const std::filesystem::path& data_folder, std::string_view key);

// Stores the text under the key (the folder made first); a refused key or a
// failed write leaves the cache as it was and is answered as a failure.
Status write_cached_icon(const std::filesystem::path& data_folder, std::string_view key, std::string_view data);

}  // namespace desktop
