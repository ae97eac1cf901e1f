#pragma once
// Pictures of the meter window: the region a page asks for, the file it
// names and the PNG written there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace desktop {

// Limits of one picture: at most 32,768 pixels on a side and 2^28 pixels.
inline constexpr int64_t kMaxScreenshotSide = 32768;
inline constexpr int64_t kMaxScreenshotPixels = int64_t{1} << 28;

// Whether a width and height make a picture: at least 1 each, within the
// limits (computed in 64 bits).
bool screenshot_size_allowed(int32_t width, int32_t height);

// A plain file name: not empty, ".", "..", no "/" or NUL.
bool is_screenshot_file_name(std::string_view name);

// The folder without its trailing "/" (a lone "/" kept as the root), then
// "/" and the file name; none for a refused name or an empty folder.
std::optional<std::filesystem::path> screenshot_path(std::string_view folder, std::string_view file_name);

// Encodes RGBA rows (top to bottom) as an 8-bit RGBA PNG without ancillary
// chunks.
Result<std::string> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// Writes the PNG to "<path>.tmp" and renames it over `path`: the file is the
// whole picture or is not there (the folder is never created).
Status write_png_file(const std::filesystem::path& path, const std::vector<uint8_t>& rgba, uint32_t width,
                      uint32_t height);

}  // namespace desktop
