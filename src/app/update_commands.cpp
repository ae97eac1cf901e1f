/*
 * Turns settings and page arguments into calls on the update services and turns their results into
 * JSON text for the page. The update check and the installer download both take their addresses
 * from the settings through update_addresses, while the plain fetch uses only the URL it is given.
 * Service failures come back as an error, except in the update check, which answers null instead.
 */
#include "app/update_commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/diagnostic_report.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/app_version.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace app {
namespace {

using common::json::Json;

constexpr std::string_view kUpdateCommandsLog = "app::update";

// Parsing runs with exceptions off, so malformed text yields a discarded value and an empty list.
// Items that are not strings are skipped one by one: ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> prefix_list(const config::Settings& settings, const char* key) {
    std::vector<std::string> prefixes;
    const auto text = settings.get_setting(key);
    if (!text) return prefixes;
    const auto value = Json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return prefixes;
    for (const auto& item : value) {
        if (item.is_string()) prefixes.push_back(item.get<std::string>());
    }
    return prefixes;
}

// The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on a fetched
// body or path that is not UTF-8.
std::string string_answer(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

services::UpdateAddresses update_addresses(const config::Settings& settings) {
    services::UpdateAddresses addresses;
    addresses.service_base = settings.get_setting(config::kServiceBaseUrlKey).value_or("");
    addresses.mirror_url = settings.get_setting(kUpdateMirrorUrlKey).value_or("");
    addresses.site_base = settings.get_setting(kSiteBaseUrlKey).value_or("");
    addresses.installer_prefixes = prefix_list(settings, kInstallerPrefixesKey);
    addresses.share_page_prefixes = prefix_list(settings, kSharePagePrefixesKey);
    return addresses;
}

Result<std::filesystem::path> download_and_install_update(const services::UpdateAddresses& addresses,
                                                          std::string_view url, std::string_view sha256,
                                                          const std::filesystem::path& save_folder,
                                                          const RevealFile& reveal) {
    // An earlier download killed before its rename left its temporary file.
    (void)common::remove_stale_temp_files(save_folder);
    auto path = services::download_verified_installer(url, sha256, addresses, save_folder);
    if (!path) return path;
    LOG_INFO(kUpdateCommandsLog, "[UPDATE] installer saved to {}", path->string());
    // The file is already saved at this point, so a failed reveal still returns the path. An empty
    // `reveal` skips the step.
    if (reveal) {
        if (auto shown = reveal(*path); !shown) {
            LOG_WARN(kUpdateCommandsLog, "[UPDATE] could not show the installer: {}", shown.error());
        }
    }
    return path;
}

Result<std::string> check_for_update_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    // Without settings there are no addresses to ask, so the page gets the same null as when no
    // manifest comes back.
    if (!state || !state->settings) return std::string(kNullAnswer);
    auto manifest = services::check_for_update(update_addresses(*state->settings), common::kAppVersion);
    return manifest ? services::manifest_json(*manifest) : std::string(kNullAnswer);
}

Result<std::string> fetch_url_command(const CommandCall& call) {
    auto body = services::fetch_url(call.args.get<std::string>("url"));
    if (!body) return fail(body.error());
    return string_answer(*body);
}

Result<std::string> download_and_install_update_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    services::UpdateAddresses addresses;
    // Without settings the addresses stay empty and the call still goes on; the service decides
    // what to do with them.
    if (state && state->settings) addresses = update_addresses(*state->settings);
    const auto url = call.args.get<std::string>("url");
    const auto sha256 = call.args.get<std::string>("sha256");
    auto path = download_and_install_update(addresses, url, sha256, temp_data_folder(), reveal_in_file_manager);
    if (!path) return fail(path.error());
    return string_answer(path->string());
}

}  // namespace app
