#pragma once
// The checklist file's saves that no command makes: the live-view tick's
// and the one when the program ends.

#include <cstdint>

namespace app {

class AppHandle;
struct AppState;

// On every tenth tick: an unforced save (at most one write per 5 s, nothing
// when unchanged), under the checklist lock.
void save_checklist_on_tick(AppState& state, uint64_t tick);

// After the event loop has ended (the quit command, the tray's quit, a
// termination signal): a forced save, so the last changes are not lost. A
// read-only checklist still writes nothing.
void save_checklist_at_exit(AppHandle& app);

}  // namespace app
