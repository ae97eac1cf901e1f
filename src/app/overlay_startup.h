#pragma once

// The overlay windows' start-up tasks and thread: the pet mini-map, the
// combat-assist and notification panels restored from the settings, the
// tool dock, and the tracker of panel locks and drags.

#include <memory>

namespace app {

class AppHandle;

// Starts the task that keeps the pet mini-map window ("petMapOverlay") in
// line with the "petMap.overlay." settings.
void run_pet_map_overlay_task(AppHandle& app);

// Starts the task that logs the stored assist and notification switches and
// re-applies the combat-assist panels (and the notification overlay).
void restore_overlays_at_startup(AppHandle& app);

// Starts the task that brings up the tool dock and its tool windows.
void run_tool_dock_task(AppHandle& app);

// The panel tracker's thread follows the panels' lock settings and manual
// drags. Registered before its thread starts, so that a handle that goes away
// (tests) can stop it first: `stop_panel_tracker` returns once no cycle runs.
struct PanelTracker;
std::shared_ptr<PanelTracker> register_panel_tracker(AppHandle& app);
void run_panel_tracker(AppHandle& app, std::shared_ptr<PanelTracker> tracker);
void stop_panel_tracker(AppHandle& app);

}  // namespace app
