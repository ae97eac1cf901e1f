#pragma once
// The page's local identity commands.

#include <cstdint>
#include <string_view>

#include "store/data_storage.h"

namespace store {

// The page's commands: bind (or, with an id of 0 or less, clear) the local
// player's id, or bind it with a name. The id is kept as the page gave it.
void bind_local_actor_id(StoreLock& store, int64_t actor_id);
void bind_local_nickname(StoreLock& store, int64_t actor_id, std::string_view nickname);

}  // namespace store
