#include "app/fight_save_task.h"

namespace app {

void finalise_fight(AppHandle&) {
    // Saving fights is not built yet; the start-up calls this in its place.
}

}  // namespace app
