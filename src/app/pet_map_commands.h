#pragma once
// The pet mini-map as the application drives it: its hooks, the page's
// commands and the 100 ms task.

#include <string>

#include "app/command_table.h"
#include "common/result.h"
#include "overlay/pet_map.h"

namespace app {

class AppHandle;

// The window host, settings, events, the "maps" gate, the game window, the
// foreground, pointer and Alt tests and the own character's snapshot.
overlay::PetMapHooks pet_map_hooks(AppHandle& app);

// "pet-map-position" JSON of the store's own character; the pending form
// without a store.
std::string pet_map_snapshot_json(AppHandle& app);

Result<std::string> set_pet_map_overlay_command(const CommandCall& call);
Result<std::string> pet_map_overlay_ready_command(const CommandCall& call);
Result<std::string> set_pet_map_overlay_lock_command(const CommandCall& call);
Result<std::string> drag_pet_map_overlay_command(const CommandCall& call);
Result<std::string> resize_pet_map_overlay_command(const CommandCall& call);
Result<std::string> expand_pet_map_command(const CommandCall& call);

// Spawns the task: a pass every 100 ms, the first 100 ms from now.
void start_pet_map_task(AppHandle& app);

}  // namespace app
