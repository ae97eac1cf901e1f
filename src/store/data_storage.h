#pragma once
// The combat state store: one record of everything the decoders learn about
// the game's entities and fights, behind one reader-writer lock shared by
// reference count. Every operation below is one of three kinds:
//  - takes `StoreLock&`: locks the store itself (read lock for queries, which
//    answer copies; write lock for updates) for this one call;
//  - takes `DataStorage&` / `const DataStorage&`: works on a borrowed store and
//    takes no lock; call it only while holding the right store lock;
//  - takes neither: pure, or guarded by a lock of its own.
//
// This header holds the record and its lock. The record's types live in
// headers of their own (store/containers.h, ids.h, hit_types.h,
// skill_rows.h, fight_table.h, hp_records.h, buff_records.h,
// party_records.h, pvp_records.h, world_records.h, checklist_state.h, and
// its look-up caches record_caches.h); the operations in one header per
// concern, listed in src/store/README.md.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/writer_preferring_mutex.h"
#include "replay/replay_recorder.h"
#include "store/account_resources.h"
#include "store/bonuses.h"
#include "store/buff_records.h"
#include "store/checklist_state.h"
#include "store/containers.h"
#include "store/entity_table.h"
#include "store/fight_table.h"
#include "store/hit_types.h"
#include "store/hp_records.h"
#include "store/ids.h"
#include "store/merchant_state.h"
#include "store/party_records.h"
#include "store/position_state.h"
#include "store/pvp_records.h"
#include "store/record_caches.h"
#include "store/world_records.h"

namespace store {

struct GameFlow {
    std::optional<std::string> first_address;
    std::optional<std::string> second_address;
    uint16_t first_port = 0;
    uint16_t second_port = 0;
    bool operator==(const GameFlow&) const = default;
};

template <class T, class Mutex>
struct Guarded {
    mutable Mutex mutex;
    T value{};
};

// The kill that ended a boss's fight, and whether a save pass has taken
// that fight since (made its record while the boss lay dead).
struct FightKill {
    int64_t at_ms = 0;
    bool taken = false;
};

// ---------------------------------------------------------------------------
// The record. `StoreFields` holds everything the store lock guards, so that a
// character switch can replace it in one assignment; the atomics and the
// sub-records with locks of their own live beside it and keep their addresses.
// The per-entity facts (players, bosses, summons, spirits, dead, …) are flags
// of the entity table in EntityFacts, under the same lock.

struct StoreFields : EntityFacts {
    // Map and position (written by the position decoding only).
    OwnPosition own_position;
    std::deque<ViewObservation> view_observations;
    std::optional<MapVisit> map_visit;
    int64_t map_switch_ms = 0;
    std::optional<uint32_t> current_map;
    std::optional<uint32_t> last_map_record;
    int64_t last_arrival_ms = 0;
    std::map<EntityId, TrackedPosition> tracked_entities;

    // Own character and local player.
    std::optional<int64_t> local_player_id;  // sign-extended 32-bit id
    std::optional<EntityId> self_proxy_id;
    std::optional<int64_t> self_proxy_since_ms;
    bool self_promoted = false;
    HashMap<EntityId, HashSet<SkillCode>> self_auras;
    HashMap<EntityId, int64_t> self_aura_last_ms;
    std::optional<EntityId> main_target;
    EntityId own_actor_id = 0;
    std::optional<std::string> own_char_name;
    std::optional<std::string> cached_own_name;
    std::optional<CharIdentity> own_identity;
    std::optional<CharIdentity> cached_own_identity;
    int64_t last_own_char_ms = 0;
    std::optional<std::string> inferred_self_name;
    std::optional<uint64_t> own_combat_power;
    std::optional<std::pair<uint64_t, int64_t>> pending_own_combat_power;  // (value, time)
    std::optional<std::string> combat_power_owner_name;
    std::optional<ServerId> combat_power_owner_server;
    bool combat_power_marker_seen = false;
    std::optional<uint64_t> checklist_combat_power;
    std::optional<LocalPlayerBonuses> own_bonuses;
    std::optional<std::pair<int64_t, LocalPlayerBonuses>> pending_login_bonuses;
    HashMap<std::string, LocalPlayerBonuses> bonuses_by_character;
    uint32_t equipped_wing_id = 0;

    // Region, server and connection.
    std::optional<std::string> region;
    std::optional<ServerId> local_server_id;
    // Stamped: the roster's classes by name are kept while these and the
    // entity table's roster stamp hold.
    StampedTable<HashMap<EntityId, std::string>> server_tags;
    HashMap<std::string, std::string> pending_server_tags;
    HashMap<std::string, std::string> party_tag_by_name;
    std::optional<GameFlow> game_flow;

    // Names, classes and player identity.
    HashMap<EntityId, std::string> held_nicknames;
    HashMap<EntityId, std::string> page_nicknames;
    // Raised at every change to class_by_entity: it dates class_members.
    uint64_t class_changes = 0;
    // Look-up caches of the hit path and the name queries (record_caches.h).
    ClassMembers class_members;
    NamedRoster named_roster;
    NameClasses name_classes;
    FirstIdByName first_id_by_name;
    StampedTable<HashMap<std::string, ClassIndex>> class_by_name;
    HashSet<std::string> class_locked_names;
    HashMap<EntityId, HashSet<SkillCode>> skill_codes_by_entity;
    SkillCodesHeld skill_codes_held;  // (actor, skill) pairs in the table above
    HashSet<std::string> legion_names;
    HashMap<EntityId, std::string> entity_names;

    // Combat power, gear score and level.
    HashMap<EntityId, uint64_t> combat_power_by_entity;
    struct NamedCombatPower {
        std::string nickname;
        std::optional<ServerId> server;
        uint64_t combat_power = 0;
    };
    HashMap<EntityId, NamedCombatPower> combat_power_by_entity_named;
    HashMap<std::pair<ServerId, std::string>, uint64_t> combat_power_by_server_name;
    HashMap<std::string, int64_t> combat_power_by_name;
    HashMap<std::string, int64_t> combat_power_since_reset;
    HashMap<EntityId, uint64_t> gear_score_by_entity;
    struct NamedGearScore {
        std::string nickname;
        uint64_t gear_score = 0;
    };
    HashMap<EntityId, NamedGearScore> gear_score_by_entity_named;
    HashMap<std::string, int64_t> gear_score_by_name;
    HashMap<std::string, int64_t> gear_score_since_reset;
    HashMap<std::string, int64_t> party_combat_power_by_name;
    HashMap<std::string, int32_t> level_by_name;

    // Mobs and bosses.
    HashMap<EntityId, MobCode> boss_mob_codes;
    HashMap<EntityId, int64_t> boss_registered_ms;
    HashMap<MobCode, int64_t> finalized_mob_codes;
    HashMap<EntityId, int64_t> replay_ghosts;
    // When the spawn decoding last created each mob (its clock).
    HashMap<EntityId, int64_t> spawn_times;
    std::optional<WipedBoss> last_wiped_boss;
    std::optional<EntityId> codeless_dead_boss;

    // Summons and spirits.
    HashMap<EntityId, EntityId> held_spirit_links;
    HashMap<EntityId, std::pair<SkillCode, int64_t>> pending_spirit_skill;

    // Fights and hits.
    FightTable target_fights;
    // Actor -> the targets whose fight got a row of it: every fight that holds
    // a row of the actor is listed (a fight dropped since may stay listed), so
    // a change to an actor's rows reads its own fights, not the session's.
    // Not seeded tables: those take their seeds in turn, so one more would
    // reorder every table made after it, and answers that read "the first
    // fight" in a table's order would change.
    absl::flat_hash_map<EntityId, absl::flat_hash_set<EntityId, FixedSeedHash>, FixedSeedHash> fights_by_actor;
    // Boss -> the time of the kill that ended its fight, until the fight is
    // made anew: a new spawn of the same id forgets the kill itself, and the
    // boss's next hit at full HP is then a new pull, not more of the kill's
    // fight. Not a seeded table, as above. The count of kills noted tells a
    // reader that saves fights a kill came since it looked.
    absl::flat_hash_map<EntityId, FightKill, FixedSeedHash> fight_kills;
    uint64_t fight_kills_noted = 0;
    // With a save task attached to the store, the hits of a new pull of a
    // boss whose kill no save pass has taken yet, in order: applied once a
    // pass has taken the kill (store/hits.h), so the new pull never takes
    // the place of a killed fight before it is saved.
    std::vector<HitPacket> held_repull_hits;
    absl::flat_hash_set<EntityId, FixedSeedHash> repulls_waiting;
    HashMap<EntityId, HitLedger> hit_ledger;
    uint64_t hit_ledger_len = 0;
    // (source, attributed) -> at least the number of ledger hits dealt by the
    // source and credited to another entity. Never below the true count, so
    // the attribution repair may skip a pair that is absent; every change of
    // a ledger hit's attribution must raise it.
    HashMap<std::pair<EntityId, EntityId>, uint64_t> redirected_hits;
    int64_t latest_hit_ms = 0;
    EntityId current_target_id = 0;
    HashMap<SkillCode, std::pair<EntityId, int64_t>> last_caster_by_skill;
    // Where the table above keeps the skills cast lately (record_caches.h).
    LastCasterPlaces last_caster_places;
    std::deque<IncomingHit> incoming_hits;
    HashSet<uint32_t> heal_skill_families;
    HashSet<uint32_t> damage_skill_families;

    // Heals, HP and deaths.
    std::deque<PendingHeal> pending_heals;
    std::deque<HealEvent> heal_log;
    HashMap<EntityId, int64_t> max_hp;
    HashMap<EntityId, int64_t> current_hp;
    HashMap<EntityId, int64_t> hp_updated_ms;
    HashMap<EntityId, HpStreak> hp_streaks;
    HashMap<EntityId, BossResetCandidate> boss_reset_candidates;
    HashMap<EntityId, std::pair<uint8_t, int64_t>> battle_state;  // (in-combat flag, time)
    HashMap<EntityId, int64_t> death_time_ms;
    HashMap<EntityId, std::vector<int64_t>> deaths;
    HashMap<EntityId, int64_t> last_death_ms;
    std::deque<DeathLogEntry> death_log;
    std::deque<SpiritstoneUse> spiritstone_uses;
    std::deque<SpiritstoneUse> pending_spiritstone_uses;
    std::optional<int64_t> first_spiritstone_ms;
    // First and last frame times of the game stream.
    std::optional<int64_t> first_frame_ms;
    int64_t last_frame_ms = 0;

    // Buffs and debuffs.
    HashMap<EntityId, HashMap<uint32_t, ActiveEffect>> effects_by_entity;
    EndedBuffs ended_buffs;
    HashMap<EntityId, HashSet<EntityId>> effect_casters_by_target;

    // Parties, force and party room.
    std::deque<PartyRosterEntry> party_rosters;
    HashSet<std::string> bound_party_names;
    HashSet<std::string> party_list_names;
    HashMap<std::string, int32_t> party_name_scores;
    HashMap<std::string, HashSet<uint32_t>> party_member_numbers;
    std::optional<ForceRoster> force_roster;
    uint64_t force_generation = 0;
    std::optional<PartyRoom> party_room;
    int64_t party_room_ms = 0;
    StampedTable<HashMap<std::pair<ServerId, std::string>, RoomMemberStats>> party_room_members;

    // PvP.
    bool pvp_targets_mode = false;
    std::optional<PvpMatch> pvp_match;
    std::deque<HitPacket> pvp_pending_hits;
    std::deque<PvpHitLogEntry> pvp_hit_log;
    bool pvp_hit_log_truncated = false;
    std::deque<PvpEvent> pvp_events;
    HashMap<EntityId, int64_t> pvp_activity_ms;
    HashMap<EntityId, std::string> pvp_opponent_names;

    // Generations and replay.
    uint64_t identity_generation = 0;
    uint64_t store_generation = 0;
    replay::ReplayRecorder replay_recorder;

    // Feature switches, rewritten by the performance profile.
    bool assist_enabled = true;
    bool boss_assist_enabled = true;
    bool player_assist_enabled = true;
    bool replay_enabled = true;
};

struct DataStorage : StoreFields {
    std::atomic<uint64_t> damage_generation{0};
    std::atomic<uint64_t> effect_sequence{0};

    // World-event queue for the pages, drained by the tick loop.
    mutable std::shared_mutex world_event_lock;
    std::vector<WorldEventSpawn> world_events;
    HashMap<MobCode, int64_t> world_event_last_ms;

    Guarded<AccountResources, std::shared_mutex> account_resources;
    Guarded<OdyleTracker, std::mutex> odyle_tracker;
    Guarded<std::optional<std::string>, std::shared_mutex> data_dir;
    std::optional<std::string> own_name_file_text;  // last written "own_char_name.txt"; guarded by data_dir.mutex
    // Bonuses cache snapshots are numbered under the store lock; a save never
    // replaces the file with an older one.
    std::atomic<uint64_t> bonuses_cache_sequence{0};
    uint64_t bonuses_cache_saved = 0;  // guarded by data_dir.mutex
    Guarded<ChecklistState, std::mutex> checklist;
    Guarded<MerchantSkinCache, std::mutex> merchant_skin_cache;
    Guarded<HiddenCubeSession, std::mutex> hidden_cube_session;
    uint64_t appearance_generation = 0;  // guarded by hidden_cube_session.mutex
};

// The store reference: the lock plus the record. Writers are exclusive,
// readers shared; there is no upgrade from read to write. A waiting writer
// goes before new readers, so decoding never waits behind a stream of queries;
// the lock is not recursive.
using StoreMutex = common::WriterPreferringMutex;

struct StoreLock {
    mutable StoreMutex mutex;
    DataStorage data;
    // Set by the live fight save task: asks it for a pass at once. Called
    // under the write lock on the feed's thread, so it only posts.
    std::function<void()> kill_save_request;
};

using StoreHandle = std::shared_ptr<StoreLock>;

// ---------------------------------------------------------------------------
// Store, clock, connection.

StoreHandle new_data_storage();
// The thread's replay clock override when set, else the wall clock.
int64_t store_now_ms();
void set_game_flow(StoreLock& store, const GameFlow& flow);

}  // namespace store
