#include "analysis/pvp_roster.h"

#include "store/identities.h"

namespace analysis {

PvpTeamSnapshot pvp_roster_query(store::StoreLock& store, int64_t now_ms) {
    PvpTeamSnapshot snapshot;
    snapshot.now_ms = now_ms;
    if (auto local = store::local_player_id_copy(store)) snapshot.local_id = static_cast<int32_t>(*local);
    return snapshot;
}

}  // namespace analysis
