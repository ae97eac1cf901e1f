#pragma once
// The page commands of the update area: the update check, the pages' plain
// GET and the checked installer download. The installer cannot run here: it
// is saved in a private folder and shown in the file manager.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "services/update_check.h"

namespace config {
class Settings;
}

namespace app {

class AppHandle;
struct CommandCall;

// Addresses of the update area; all empty by default (nothing requested).
inline constexpr const char* kUpdateMirrorUrlKey = "vavUzuve.updateMirrorUrl";
inline constexpr const char* kSiteBaseUrlKey = "vavUzuve.siteBaseUrl";
// JSON arrays of address prefixes, e.g. ["https://files.example/releases/"].
inline constexpr const char* kInstallerPrefixesKey = "vavUzuve.installerPrefixes";
inline constexpr const char* kSharePagePrefixesKey = "vavUzuve.sharePagePrefixes";

// The addresses from the settings; a prefix setting that is not a JSON
// array of strings gives no prefixes.
services::UpdateAddresses update_addresses(const config::Settings& settings);

using RevealFile = std::function<Status(const std::filesystem::path&)>;

// Downloads and checks the installer into `save_folder`, logs where it was
// saved and shows it through `reveal` (a failure to show it is only logged).
Result<std::filesystem::path> download_and_install_update(const services::UpdateAddresses& addresses,
                                                          std::string_view url, std::string_view sha256,
                                                          const std::filesystem::path& save_folder,
                                                          const RevealFile& reveal);

Result<std::string> check_for_update_command(const CommandCall& call);
Result<std::string> fetch_url_command(const CommandCall& call);
Result<std::string> download_and_install_update_command(const CommandCall& call);

}  // namespace app
