#pragma once
// Command bodies of the desktop services: speech, screenshots of the meter
// window, clipboard text, the folder chooser, links and the icon cache.

#include "app/command_table.h"

namespace app {

Result<std::string> list_sapi_voices_command(const CommandCall& call);
Result<std::string> speak_sapi_command(const CommandCall& call);
Result<std::string> cancel_sapi_command(const CommandCall& call);
Result<std::string> capture_screenshot_command(const CommandCall& call);
Result<std::string> capture_screenshot_to_file_command(const CommandCall& call);
Result<std::string> copy_dps_text_command(const CommandCall& call);
Result<std::string> choose_folder_command(const CommandCall& call);
// {initialDir?, initialFile?}: the desktop's file chooser for opening a file
// (at the file's folder when no folder is given); the path, or null.
Result<std::string> choose_file_command(const CommandCall& call);
Result<std::string> open_url_command(const CommandCall& call);
Result<std::string> read_cached_icon_command(const CommandCall& call);
Result<std::string> write_cached_icon_command(const CommandCall& call);

}  // namespace app
