#pragma once
// PvP matches and their records.

#include "store/data_storage.h"

namespace store {

struct PvpInputs {
    int64_t since_ms = 0;
    std::vector<PvpEvent> pvp_events;
    std::vector<DeathLogEntry> deaths;
    std::optional<int64_t> local_player_id;
    std::string local_name;
    HashMap<EntityId, std::string> pvp_opponent_names;
    HashMap<EntityId, std::string> nicknames;
    HashMap<EntityId, ClassIndex> class_by_entity;
    HashMap<std::string, ClassIndex> class_by_name;
    HashSet<EntityId> dead;
};

// Steps of `record_hit` that keep the PvP records; `hold_pvp_hit` answers true
// when the hit is held there.
bool hold_pvp_hit(DataStorage& store, HitPacket& packet);
void log_pvp_hit(DataStorage& store, const HitPacket& packet, EntityId actor);
// The damage-path step: hostile live-party members and the PvP event.
void record_pvp_damage(DataStorage& store, const HitPacket& packet, EntityId actor);

PvpInputs copy_pvp_inputs(StoreLock& store);
// `sides` and `job_codes` follow the teams of `roster`; without them each
// team is a side of its own and carries no job codes.
void begin_pvp_match(StoreLock& store, int64_t start_ms, std::vector<std::vector<std::string>> roster, uint64_t key,
                     std::vector<uint8_t> sides = {}, std::vector<std::vector<uint32_t>> job_codes = {});

}  // namespace store
