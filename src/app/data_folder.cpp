#include "app/data_folder.h"

#include <cstdlib>

namespace app {

std::filesystem::path default_data_folder() {
    auto env = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return (v && *v) ? v : nullptr;
    };
    std::filesystem::path base;
    if (const char* appdata = env("APPDATA")) {
        base = appdata;
    } else if (const char* xdg = env("XDG_DATA_HOME")) {
        base = xdg;
    } else if (const char* home = env("HOME")) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / kDataFolderName;
}

}  // namespace app
