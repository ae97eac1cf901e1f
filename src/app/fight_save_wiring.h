#pragma once
// The fight save task: turns boss fights into saved fight records. Its
// passes live in history/; here they meet the program's state.

#include <optional>

#include "history/fight_save_task.h"

namespace app {

class AppHandle;

// What a pass reaches in the managed state, with the uploads bound to the
// program; none before the state is handed over.
std::optional<history::FightSaveInputs> fight_save_inputs(AppHandle& app);

// Starts the task on the run time: a pass 5 s after the start and 5 s after
// the end of each pass, for the life of the program.
void finalise_fight(AppHandle& app);

}  // namespace app
