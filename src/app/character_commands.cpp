/*
 * Answers the pages' character commands out of the shared store. A handler fetches the store by
 * type, stops with a missing-state error when there is none, and passes a copy or snapshot to a
 * character function that forms the answer. The two commands that change the checklist work on it
 * in place and hold its lock until they return; on success they answer null.
 */
#include "app/character_commands.h"

#include <mutex>

#include "app/app_handle.h"
#include "app/command_util.h"
#include "character/bonuses_answers.h"
#include "character/checklist_answers.h"
#include "logging/logger.h"
#include "store/account_resources.h"
#include "store/checklist.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace app {
namespace {

std::shared_ptr<store::StoreLock> store_of(const CommandCall& call) { return call.app.state<store::StoreLock>(); }

}  // namespace

Result<std::string> get_character_checklist(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    // One reading of the clock serves both the copy and the answer, so the two cannot disagree
    // about what has expired in between.
    const int64_t now = store::store_now_ms();
    character::ChecklistCopy copy;
    {
        // The inner block ends the lock before the answer is formed: only the copying holds up
        // other users of the checklist.
        std::lock_guard lock(store->data.checklist.mutex);
        copy = character::copy_checklist(store->data.checklist.value, now);
    }
    return character::character_checklist_answer(copy, now);
}

Result<std::string> get_account_resources(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    return character::account_resources_answer(store::snapshot_account_resources(*store));
}

// Read from the store, never from the meter's rows: a reset or an empty
// mode leaves the own character known.
Result<std::string> get_own_character(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    return character::own_character_answer(store::own_character_copy(*store));
}

Result<std::string> get_party_room(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    return character::party_room_answer(character::copy_party_room(*store));
}

Result<std::string> get_pet_collection(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    return character::pet_collection_answer(store::pet_map_snapshot(*store));
}

Result<std::string> get_hidden_cube_tracker(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    return character::hidden_cube_tracker_answer(character::read_hidden_cube_tracker(*store, store::store_now_ms()));
}

Result<std::string> set_checklist_account_command(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    // Held to the end of the function, since the setter changes the shared value itself and not a
    // copy.
    std::lock_guard lock(store->data.checklist.mutex);
    auto set = store::set_checklist_account(store->data.checklist.value, call.args.get<std::string>("key"),
                                            call.args.get<std::string>("account"), store::store_now_ms());
    if (!set) return fail(std::move(set.error()));
    return std::string(kNullAnswer);
}

Result<std::string> merge_checklist_renamed_character(const CommandCall& call) {
    auto store = store_of(call);
    if (!store) return missing_state(call);
    std::lock_guard lock(store->data.checklist.mutex);
    auto& checklist = store->data.checklist.value;
    auto merged = store::rename_checklist_character(checklist, call.args.get<std::string>("oldKey"),
                                                    call.args.get<std::string>("newKey"));
    if (!merged) return fail(std::move(merged.error()));
    // Still under the lock, so what is saved is the state right after the rename. A failed rename
    // has returned above and causes no save.
    store::save_checklist(checklist, store::store_now_ms(), true);
    return std::string(kNullAnswer);
}

}  // namespace app
