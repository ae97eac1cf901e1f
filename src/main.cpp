// Program entry: refuses to start without an X11 display, since window
// queries, hotkeys and click-through need one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_config.h"
#include "logging/logger.h"

int main() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr,
                     "movrix DPS meter %.*s needs an X11 display: DISPLAY is not set. "
                     "Start it from a desktop session (X11 or XWayland).\n",
                     static_cast<int>(app::kAppVersion.size()), app::kAppVersion.data());
        return 1;
    }
    logging::init_logging({std::string(app::kAppVersion), app::kBuildUnixSeconds});
    std::fprintf(stderr, "movrix DPS meter: the window shell is not built yet.\n");
    return 1;
}
