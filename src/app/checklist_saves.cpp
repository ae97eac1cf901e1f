/*
 * Both saves run through one helper, which does nothing without a store and holds the checklist
 * lock during the write.
 */
#include "app/checklist_saves.h"

#include <mutex>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "common/clock.h"
#include "store/checklist.h"
#include "store/data_storage.h"

namespace app {
namespace {

void save(AppState& state, bool force) {
    if (!state.store) return;
    auto& checklist = state.store->data.checklist;
    std::lock_guard lock(checklist.mutex);
    store::save_checklist(checklist.value, common::current_time_ms(), force);
}

}  // namespace

void save_checklist_on_tick(AppState& state, uint64_t tick) {
    // Zero needs its own test because 0 % 10 is 0: ticks 10 and 20 save, 0 and 15 return.
    if (tick == 0 || tick % 10 != 0) return;
    save(state, false);
}

void save_checklist_at_exit(AppHandle& app) {
    if (auto state = app.state<AppState>()) save(*state, true);
}

}  // namespace app
