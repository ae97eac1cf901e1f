// PvP matches: a match's start and the records read for the PvP view. The
// per-hit steps that write those records are in classify.cpp, beside
// record_hit's other steps.

#include "store/pvp.h"

#include <algorithm>

#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/internal.h"
#include "store/registry.h"

namespace store {

using namespace internal;

// One read lock covers all the copying, so events, names and classes belong to the same moment and
// the caller can work on them without the lock.
PvpInputs copy_pvp_inputs(StoreLock& store) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    PvpInputs in;
    in.since_ms = hit_log_start_ms(s);
    for (const auto& event : s.pvp_events) {
        if (event.ts_ms >= in.since_ms) in.pvp_events.push_back(event);
    }
    for (const auto& death : s.death_log) {
        if (death.ts_ms >= in.since_ms) in.deaths.push_back(death);
    }
    in.local_player_id = s.local_player_id;
    if (s.local_player_id) {
        const auto local = static_cast<EntityId>(static_cast<uint32_t>(*s.local_player_id));
        if (const std::string* name = s.nicknames.get(local)) in.local_name = *name;
    }
    // The test is on the text, so an empty nickname falls back to the own character's name just as
    // a missing one does.
    if (in.local_name.empty() && s.own_char_name) in.local_name = *s.own_char_name;
    in.pvp_opponent_names = s.pvp_opponent_names;
    in.nicknames = s.nicknames;
    in.class_by_entity = s.class_by_entity;
    in.class_by_name = s.class_by_name;
    in.dead = s.dead;
    return in;
}

void begin_pvp_match(StoreLock& store, int64_t start_ms, std::vector<std::vector<std::string>> roster, uint64_t key,
                     std::vector<uint8_t> sides, std::vector<std::vector<uint32_t>> job_codes) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // A repeated start of the running match must not wipe what was logged since. Only the current
    // key is compared: starts with keys 1, 1, 2, 1 reset the records three times.
    if (s.pvp_match && s.pvp_match->key == key) return;
    s.pvp_match = PvpMatch{start_ms, std::move(roster), key, std::move(sides), std::move(job_codes)};
    // The clearing shares the write lock with the new match, so no reader under the lock sees that
    // match beside the old records.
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
