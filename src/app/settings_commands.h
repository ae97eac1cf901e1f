#pragma once
// The pages' settings commands: read all, change one (with the side effects
// of the performance switches and the dock layout), mirror a control of the
// settings window to the main window, clear all, region and language.

#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

class AppHandle;
struct AppState;

// What the pages are told in place of a stored secret (the upload token,
// the partner key): it is typed in once and never shown again.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
bool is_secret_setting(std::string_view key);

// Every settings key with its value, as one compact JSON object: the answer
// of get_settings and the payload of "assist-preset-applied"; secrets masked.
std::string settings_object_text(AppState& state);

Result<std::string> get_settings(const CommandCall& call);
Result<std::string> update_settings(const CommandCall& call);
Result<std::string> mirror_setting_input(const CommandCall& call);
Result<std::string> clear_settings(const CommandCall& call);
Result<std::string> set_region(const CommandCall& call);
Result<std::string> set_language(const CommandCall& call);

// Once a change kept while another process held the settings lock is
// written, "setting-changed" tells every page its key and value (without
// the "unsaved" member the event had when it was kept). Stopped before the
// handle goes.
void announce_settings_written(AppHandle& app);
void stop_announcing_settings_written(AppHandle& app);

// After the event loop has ended: the settings changes not yet written get
// a last save that waits about a second at most for another process; an
// error naming them (logged as well) when they cannot be written.
Status save_settings_at_exit(AppHandle& app);

// Fits the dock tool window to the dock settings; nothing while the tool
// windows keep no dock layout of their own.
void fit_dock_window(AppHandle& app);

}  // namespace app
