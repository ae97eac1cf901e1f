#pragma once
// The switch to another own character.

#include <functional>
#include <optional>
#include <string_view>

#include "store/data_storage.h"

namespace store {

void switch_character(StoreLock& store, EntityId actor, std::string_view nickname, std::optional<ServerId> server);
// Filled at start-up with the reset of the combat-assist state, which a
// switch empties.
void set_assist_reset_hook(std::function<void()> hook);

}  // namespace store
