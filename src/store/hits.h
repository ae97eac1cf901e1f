#pragma once
// Hits, heals, the hit ledger and the fight tables.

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
}  // namespace store
