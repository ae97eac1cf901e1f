// PvP matches and their records.

#include "store/pvp.h"

#include <algorithm>

#include "store/internal.h"

namespace store {

using namespace internal;

PvpInputs copy_pvp_inputs(StoreLock&) { return {}; }

void begin_pvp_match(StoreLock& store, int64_t start_ms, std::vector<std::vector<std::string>> roster, uint64_t key) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.pvp_match && s.pvp_match->key == key) return;
    s.pvp_match = PvpMatch{start_ms, std::move(roster), key};
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
    s.party_rosters.clear();
    s.bound_party_names.clear();
    s.live_party.clear();
    s.pvp_hit_log.clear();
    s.pvp_events.clear();
    s.pvp_opponent_names.clear();
    s.death_log.clear();
    s.force_roster.reset();
    s.pvp_hit_log_truncated = false;
}

}  // namespace store
