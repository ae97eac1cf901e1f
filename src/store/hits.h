#pragma once
// Hits, heals, the hit ledger and the fight tables.

#include <memory>
#include <vector>

#include "store/data_storage.h"

namespace store {

void record_hit(StoreLock& store, HitPacket packet, bool live);
void record_heal_event(DataStorage& store, EntityId healer, EntityId target, SkillCode skill, uint64_t amount);
void add_hit_to_row(ActorRow& row, const HitPacket& packet);
// amount + multi_damage, saturated to the signed 32-bit range.
int32_t hit_total(const HitPacket& packet);
void remove_hit_ledger(DataStorage& store, EntityId target);
void record_dot_hit_event(StoreLock& store, const HitPacket& tick);

void push_replay_event_locked(StoreLock& store, replay::Event event);
bool took_part_in_combat(StoreLock& store, EntityId entity);
// The per-target combat table holds a record for the target.
bool has_combat_data(StoreLock& store, EntityId target);
int64_t recent_damage_of(const HashMap<EntityId, TargetFight>& fights, EntityId actor);
// The recent-attacker list (hit time, attacker id), oldest first; the caller
// holds the lock.
std::vector<std::pair<int64_t, EntityId>> recent_attackers(const DataStorage& store);
// One recent hit as the assist reads the hit log: the time of the last hit
// on a target (its root owner), with the hit's sequence for ties.
struct HitLogEntry {
    int64_t ts_ms = 0;
    int32_t target = 0;
    int64_t seq = -1;
    bool operator==(const HitLogEntry&) const = default;
};
// The hit log since its start bound (hit_log_start_ms), oldest first, equal
// times in recording order: one entry per fight record, from its last hit.
std::vector<HitLogEntry> recent_hit_log(StoreLock& store);
HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms, bool one_target,
                                                   EntityId target);
// The fights a caller's windows rebuilt from the ledger, kept from call to
// call: while a fight's ledger keeps its stamp and the window its start, a
// call reads only the hits appended since. A call forgets the fights it did
// not rebuild.
class KeptRebuilds {
public:
    KeptRebuilds();
    ~KeptRebuilds();
    KeptRebuilds(const KeptRebuilds&) = delete;
    KeptRebuilds& operator=(const KeptRebuilds&) = delete;
    size_t size() const;

    struct Fights;
    std::unique_ptr<Fights> fights;
};
// As above over every fight, where the caller knows the fights last hit
// since `start_ms` (`among`, in any order; the others are looked at no more):
// the same table, its fights taken in the order a walk over every fight
// takes them. With `kept`, the fights begun before the start come from it
// (the same rows, in tables of the same seeds).
HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms,
                                                   const std::vector<EntityId>& among, KeptRebuilds* kept = nullptr);
// A digest of all that `target_damage_since(store, start_ms, true, target)`
// reads, where the fight lies whole in the window (or outside it): while it
// stays, that call gives the same table, rows in the same order. 0 where the
// call would rebuild the fight from the ledger (a table of a seed of its
// own) or filter it by side (the PvP focus).
uint64_t target_window_inputs(StoreLock& store, int64_t start_ms, EntityId target);

}  // namespace store
