#pragma once
// The JSON forms of the meter snapshot and the PvP team snapshot: compact,
// keys in the fixed order the pages and the stored documents expect, every
// key always present (absent optionals as null; "forceKey" left out when a
// group has no force). Ids are written as signed 32-bit values.

#include <string>
#include <vector>

#include "analysis/dps_snapshot.h"
#include "analysis/pvp_roster.h"

namespace analysis {

// Appends the snapshot's text to `out`. The same text answers
// `get_dps_snapshot` and is the "dps-update" payload.
void serialize_dps_snapshot(const DpsSnapshot& snapshot, std::string& out);

// Writes the member "worldBossGroups" with its array (key included).
void serialize_world_boss_groups(std::string& out, const std::vector<WorldBossGroup>& groups);

// Appends the team snapshot's text to `out`.
void serialize_pvp_team_snapshot(const PvpTeamSnapshot& snapshot, std::string& out);

}  // namespace analysis
