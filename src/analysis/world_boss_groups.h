#pragma once
// The party groups of a world-boss view: each known party (from the party
// lists and the own force) that has rows, with the ids of those rows.

#include <vector>

#include "analysis/dps_snapshot.h"
#include "store/data_storage.h"

namespace analysis {

// Matched against the rows as they stand (nickname, serverId, actorId);
// two read locks, one per store copy.
std::vector<WorldBossGroup> build_world_boss_groups(store::StoreLock& store,
                                                    const std::unordered_map<uint32_t, DpsRow>& rows);

}  // namespace analysis
