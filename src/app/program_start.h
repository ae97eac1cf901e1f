#pragma once
// The whole setup step the window shell runs once before its event loop:
// the state, the streaming page, the tray, the main window, capture, the
// hotkeys, and every dedicated thread and background task, in a fixed order.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.h"
#include "common/result.h"

namespace app {

class AppHandle;

// The steps that need the window shell; it supplies them (the shell sits
// above this folder). A step left empty is skipped, as without windows.
struct WindowSteps {
    // Builds the tray icon with its menu in `language`; an error ends the start.
    std::function<Status(AppHandle&, std::optional<std::string_view> language)> build_tray_menu;
    // Starts the thread that answers a second start of the program.
    std::function<Status(AppHandle&)> start_restore_listener;
    // Moves the main window to the saved "window.x" / "window.y" and keeps it on top.
    std::function<void(AppHandle&, std::optional<std::string_view> x, std::optional<std::string_view> y)>
        place_main_window;
};

struct ProgramOptions {
    SetupOptions setup;
    WindowSteps windows;
    // The capture library's file names; the system's when absent.
    std::optional<std::vector<std::string>> capture_library_names;
    // A private folder with room for the merchant helper's sockets, made
    // there: the single-instance guard's, unless its path is too long.
    std::optional<std::filesystem::path> instance_folder;
};

// Runs the setup step and starts everything; the threads and tasks it
// starts live as long as the process. Answers the tray's error, which ends
// the program; a thread that cannot start or a missing HTTP client is fatal
// (a panic). A missing capture library is logged and told to the pages,
// and the rest still starts.
Status start_program(AppHandle& app, ProgramOptions options);

}  // namespace app
