#pragma once
// The fight save task: turns ended boss fights into saved fight records.

namespace app {

class AppHandle;

// Starts the task; it runs for the life of the program.
void finalise_fight(AppHandle& app);

}  // namespace app
