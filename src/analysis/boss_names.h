#pragma once
// Names for boss targets the meter knows only by id or mob code, and the
// players remembered for a boss while its encounter goes on.

#include <string>

#include "analysis/dps_calculator.h"

namespace analysis {

// The spawn name unless a player carries it, else the NPC name of the mob
// code (or of the boss's registered code), else "Boss #<id>" for a boss and
// "" for anything else.
std::string fallback_boss_name(store::StoreLock& store, const store::NpcNameTable& npc_names, store::EntityId entity);

// The actors remembered for boss `primary` that still carry the same
// nickname (and server tag, where both are known), while the same automatic
// boss encounter in the same map visit goes on; empty otherwise.
store::HashSet<store::EntityId> boss_roster_members(const DpsCalculator& calc, store::EntityId primary,
                                                    const NameTable& names);

}  // namespace analysis
