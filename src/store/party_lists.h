#pragma once
// Evidence from the party lists (02 97): which names the local player's
// party holds, and, when nothing else has named the local player, the name
// that keeps turning up in the lists.

#include <cstdint>
#include <string>
#include <vector>

#include "store/data_storage.h"

namespace store {

// One list of member names with its group id (0: no group). When the local
// player's name is among them the names join the party names; then every
// name scores (5 for a one-name list, else 1) and collects the group id, and
// a name in two groups, or one that leads all others by 3 with at least 3,
// becomes `inferred_self_name` unless the own character says otherwise.
void record_party_list(StoreLock& store, uint32_t group_id, const std::vector<std::string>& names);

}  // namespace store
