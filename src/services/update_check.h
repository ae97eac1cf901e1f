#pragma once
// The update check against the release manifest, the pages' plain GET, and
// the checked download of a release's installer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace services {

// Where the manifest and the installers may come from; all settings, empty
// by default. An empty address is skipped; an empty prefix matches nothing.
struct UpdateAddresses {
    std::string service_base;  // the web service; "/api/dps/version.json" appended
    std::string mirror_url;    // the whole address of the mirrored manifest
    std::string site_base;     // the web site's root (download page, installers)
    std::vector<std::string> installer_prefixes;
    std::vector<std::string> share_page_prefixes;
};

struct UpdateManifest {
    std::string version;
    std::string url;
    std::string notes;
    std::optional<std::string> sha256;
};

// {"version":..,"url":..,"notes":..,"sha256":..} in that order.
std::string manifest_json(const UpdateManifest& manifest);

// The dot-separated pieces that read as unsigned 32-bit numbers (a single
// leading "+" allowed); every other piece is dropped without a gap.
std::vector<uint32_t> split_version_numbers(std::string_view version);
// Whether `candidate` is newer than `current`: first differing component,
// else the longer list.
bool is_newer_version(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& current);

inline constexpr std::chrono::milliseconds kManifestTimeout{5'000};
inline constexpr std::chrono::milliseconds kFetchTimeout{30'000};
inline constexpr std::size_t kFetchMaxBytes = 16u << 20;
inline constexpr std::chrono::milliseconds kInstallerTimeout{300'000};

// The manifest of a release newer than `current_version`, or none: the
// service first, the mirror when the service gave no body; the first body
// read decides. Replies from the web site's root feed the server clock.
std::optional<UpdateManifest> check_for_update(const UpdateAddresses& addresses, std::string_view current_version,
                                               std::chrono::milliseconds timeout = kManifestTimeout);

// GET of an http or https address (redirects likewise), the body as text
// whatever the status; the error is the client's one-line description.
Result<std::string> fetch_url(std::string_view url, std::chrono::milliseconds timeout = kFetchTimeout);

// Downloads, checks and saves a release's installer into `save_folder` (a
// private folder of this user); the saved file's path, or the message of
// the first failing check. Nothing is requested before the checksum and the
// address pass. The body is hashed as it arrives and goes straight to a
// private temporary file, never whole into memory; the file takes the
// installer's name only when every check passes, and is removed otherwise.
Result<std::filesystem::path> download_verified_installer(std::string_view url, std::string_view sha256,
                                                          const UpdateAddresses& addresses,
                                                          const std::filesystem::path& save_folder,
                                                          std::chrono::milliseconds timeout = kInstallerTimeout);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace services
