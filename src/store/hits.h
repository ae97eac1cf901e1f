#pragma once
// Hits, heals, the hit ledger and the fight tables.

#include <functional>
#include <vector>

#include "store/data_storage.h"

namespace store {

void record_hit(StoreLock& store, HitPacket packet, bool live);

// Kills and the live save task. Once the task is attached, the hits of a
// new pull of a boss whose kill no save pass has taken yet are held, and
// the task asked for a pass (`request_pass`, called under the store's write
// lock: it only posts); the pass takes the kills it has seen, which applies
// those hits. An empty function detaches and applies what is held.
struct FightKillSeen {
    EntityId boss = 0;
    int64_t at_ms = 0;
};
void attach_kill_saves(StoreLock& store, std::function<void()> request_pass);
// The kills no pass has taken yet: read before a snapshot, whose records
// then hold the killed fights as they stand.
std::vector<FightKillSeen> kills_not_taken(StoreLock& store);
// After that snapshot: those kills are taken (the same kill still kept),
// and the held hits of their bosses' new pulls are applied.
void take_kills(StoreLock& store, const std::vector<FightKillSeen>& kills);
size_t held_repull_hits(StoreLock& store);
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
