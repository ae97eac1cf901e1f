#pragma once
// Hidden-cube sightings, merchant skins and the disk caches.

#include "store/data_storage.h"

namespace store {

struct ObjectSighting {
    enum class Kind : uint8_t { Appear, Remove };
    Kind kind = Kind::Appear;
    EntityId entity_id = 0;
    uint32_t object_code = 0;
    float x = 0, y = 0, z = 0;
};

// The session a sighting belongs to: its key ("<character>:<map>:<entered>"),
// the map and the own position; nothing without a character label or a map.
struct HiddenCubeContext {
    std::string key;
    uint32_t map_id = 0;
    OwnPosition position;
};
std::optional<HiddenCubeContext> hidden_cube_context(const DataStorage& store);
// Distance and bearing of a cube at (x, y) from a fresh own position.
void place_hidden_cube_marker(HiddenCubeMarker& marker, float x, float y, const OwnPosition& own, int64_t now_ms);
void update_hidden_cube_session(StoreLock& store, const ObjectSighting& sighting, int64_t now_ms);
void reset_hidden_cube_session(HiddenCubeSession& session);
void bind_merchant_skins_character(MerchantSkinCache& cache, std::optional<std::string> character_key,
                                   int64_t identity_ms);
// The cache's save check; the caller holds the cache's mutex.
void maybe_save_merchant_skins_cache(MerchantSkinCache& cache);
void load_disk_caches(StoreLock& store, std::string data_dir);
// Gives checklist characters that were seen the job ids of the loaded
// identities (bonuses cache, then the own identity).
void correct_checklist_job_ids(StoreLock& store);

}  // namespace store
