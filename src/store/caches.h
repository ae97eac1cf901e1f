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
// The merchant state, its mutex held, moves to the character now played
// (`key`: its bonuses key, none when not usable) identified at
// `identity_ms`. A new key drops the stock of another character (stock seen
// at most 60,000 ms before a first identification stays), restores the
// character's saved skins unless a capture is pending; every change drops
// the memorised classification. Ends with the save check.
void rescope_merchant_state(MerchantSkinCache& state, std::optional<std::string> key, int64_t identity_ms);
// Commits a pending skin capture taken at most 60,000 ms before the
// identification (then saves), drops an older one, keeps a later one
// pending. The caller holds the state's mutex.
void maybe_save_merchant_skins_cache(MerchantSkinCache& state);
// Records the bound character's confirmed skins among the saved characters
// and rewrites the skins file (oldest other characters evicted past 64 or
// 4 MiB); failures are logged. The caller holds the state's mutex.
void save_merchant_skins_cache(MerchantSkinCache& state);
void load_disk_caches(StoreLock& store, std::string data_dir);
// Gives checklist characters that were seen the job ids of the loaded
// identities (bonuses cache, then the own identity).
void correct_checklist_job_ids(StoreLock& store);

}  // namespace store
