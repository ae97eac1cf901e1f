// Program entry: refuses to start without an X11 display, since window
// queries, hotkeys and click-through need one.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/program_start.h"
#include "merchant/helper_pipe.h"
#include "shell/run_app.h"
#include "shell/single_instance.h"
#include "shell/window_shell.h"

int main() {
    // About thirty threads allocate here, most rarely; an arena each kept
    // their freed pages for good. Two serve the feed and the passes as well.
    // Set before any thread starts; a limit the user set stands.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr,
                     "movrix DPS meter %.*s needs an X11 display: DISPLAY is not set. "
                     "Start it from a desktop session (X11 or XWayland).\n",
                     static_cast<int>(app::kAppVersion.size()), app::kAppVersion.data());
        return 1;
    }
    return shell::run_app([](app::AppHandle& app) -> Status {
        app::ProgramOptions options;
        if (const shell::GtkShell* shell = shell::gtk_shell(app)) options.setup.data_folder = shell->data_folder();
        options.windows = shell::startup_steps();
        // The guard's folder, unless a long path leaves the helper's socket names no room.
        if (auto folder = shell::private_socket_folder(merchant::kLongestHelperPipeName)) {
            options.instance_folder = std::move(*folder);
        }
        return app::start_program(app, std::move(options));
    });
}
