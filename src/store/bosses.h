#pragma once
// HP readings, deaths and revives, boss codes, the boss life cycle, wipes
// and world events.

#include "common/clock.h"
#include "store/data_storage.h"

namespace store {

// Boss life cycle.
void evict_stale_bosses(StoreLock& store, EntityId entity);
void finalize_boss(StoreLock& store, MobCode code);
void apply_battle_toggle(StoreLock& store, EntityId entity, int64_t time_ms, bool is_death);
void undo_boss_death(StoreLock& store, EntityId entity);
void record_world_event_spawn(StoreLock& store, MobCode code, std::string name);
bool is_replay_ghost(StoreLock& store, EntityId entity);
void apply_hp_update(StoreLock& store, EntityId entity, int64_t hp, int64_t now_ms);
void record_death(DataStorage& store, EntityId entity, int64_t ts_ms, std::string_view source);
void revive_on_own_action(DataStorage& store, EntityId entity, int64_t now_ms);

// Kills, boss codes and wipes.
void confirm_kill(StoreLock& store, EntityId entity);
bool is_confirmed_kill(StoreLock& store, EntityId entity);
bool is_boss_entity(StoreLock& store, EntityId entity);
void register_boss_code(StoreLock& store, EntityId entity, MobCode code);
std::optional<MobCode> registered_boss_code_of(StoreLock& store, EntityId entity);
// Reads the wall clock, never the replay override.
std::optional<MobCode> inherit_wiped_boss_code(StoreLock& store, EntityId entity,
                                               int64_t wall_now_ms = common::unix_time_ms());
// Called by the wipe confirmation so that a code-less boss seen soon after
// can inherit the wiped boss's code.
void remember_wiped_boss(DataStorage& store, MobCode code, int64_t wall_ms);

// HP, battle state and deaths.
void record_max_hp(StoreLock& store, EntityId entity, int64_t max_hp);
void set_battle_state(StoreLock& store, EntityId entity, uint8_t in_combat, int64_t time_ms);
std::optional<int64_t> is_alive_below_damage_cap(StoreLock& store, EntityId entity);
void hold_codeless_dead_boss(StoreLock& store, EntityId entity);
std::optional<EntityId> take_codeless_dead_boss(StoreLock& store);
bool is_dead(StoreLock& store, EntityId entity);
// Spawns: the time the spawn decoding created a mob (the caller holds the
// write lock), and whether that was less than 3,000 ms ago on the calling
// thread's clock.
inline constexpr int64_t kRecentSpawnMs = 3000;
// When the entity last came into view; none when never seen to.
std::optional<int64_t> spawn_time_of(StoreLock& store, EntityId entity);
void record_spawn_time(DataStorage& store, EntityId entity, int64_t now_ms);
bool is_recent_spawn(StoreLock& store, EntityId entity);
std::optional<int64_t> max_hp_of(StoreLock& store, EntityId entity);
// The entity's latest HP reading; -1 when there is none.
int64_t current_hp_of(StoreLock& store, EntityId entity);
void clear_deaths(DataStorage& store);
uint32_t death_count_of(StoreLock& store, EntityId entity);

// Spirit-stone uses (the caller holds the write lock).
void record_spiritstone_use(DataStorage& store, EntityId entity, int64_t now_ms);
std::vector<SpiritstoneUse> take_pending_spiritstone_uses(StoreLock& store);

}  // namespace store
