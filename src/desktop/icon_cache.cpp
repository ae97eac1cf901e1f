/*
 * Reads and writes page icons as files named by their key. Both directions check the key first,
 * because it is appended to the folder's path as it stands.
 */
#include "desktop/icon_cache.h"

#include <system_error>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/text.h"
#include "logging/logger.h"

namespace desktop {

namespace {

constexpr const char* kIconCacheLog = "desktop::icon_cache";

// Icons are a few kilobytes of text; a larger file is not one of them.
constexpr std::size_t kMaxIconBytes = 64u * 1024u * 1024u;

}  // namespace

bool is_icon_key(std::string_view key) {
    if (key.empty() || key.front() == '.') return false;
    // The length 3 is given because a plain literal would end at its NUL, leaving only the two
    // slashes to be searched for.
    return key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> read_cached_icon(const std::filesystem::path& data_folder, std::string_view key) {
    if (!is_icon_key(key)) return std::nullopt;
    auto text = common::read_file_bounded(data_folder / kIconCacheFolder / std::string(key), kMaxIconBytes);
    // Every failure looks like a missing icon to the caller, and nothing is logged.
    if (!text || !common::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

Status write_cached_icon(const std::filesystem::path& data_folder, std::string_view key, std::string_view data) {
    if (!is_icon_key(key)) return fail("Invalid icon key");
    const auto folder = data_folder / kIconCacheFolder;
    std::error_code ec;
    // With `ec` a failure here does not throw; the outcome of the write below decides the answer.
    std::filesystem::create_directories(folder, ec);
    // Through a temporary file: a reader never sees half an icon.
    if (auto written = common::replace_file_atomically(folder / std::string(key), data); !written) {
        LOG_WARN(kIconCacheLog, "Icon {} not cached: {}", std::string(key), written.error());
        return fail("Could not cache the icon: " + written.error());
    }
    return {};
}

}  // namespace desktop
