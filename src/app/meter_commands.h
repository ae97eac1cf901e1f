#pragma once
// The meter snapshot and PvP team commands of the pages.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

// The meter snapshot; sets the PvP view flag from its target mode.
Result<std::string> get_dps_snapshot(const CommandCall& call);

// The PvP team view while the meter is in PvP target mode, else the empty
// default (time 0) without reading the store.
Result<std::string> get_pvp_teams(const CommandCall& call);

}  // namespace app
