#pragma once
// The program's entry: the single-instance guard, then the window shell with
// its main window, the setup step and the event loop.

#include <functional>

#include "common/result.h"

namespace app {
class AppHandle;
struct WindowSteps;
}  // namespace app

namespace shell {

// Runs once on the main thread, after the main window exists and before the
// event loop serves it. An error ends the program.
using SetupHook = std::function<Status(app::AppHandle&)>;

// A second start (the running instance was asked to show its window) or a
// guard failure (after an error message) answers 0 at once. Otherwise runs
// the event loop and answers its exit code; 1 when the display cannot be
// opened or the start fails.
int run_app(const SetupHook& setup);

// The setup step's window steps: the tray, the restore listener and the
// main window's placement.
app::WindowSteps startup_steps();

}  // namespace shell
