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

void update_hidden_cube_session(StoreLock& store, const ObjectSighting& sighting, int64_t now_ms);
void reset_hidden_cube_session(HiddenCubeSession& session);
void bind_merchant_skins_character(MerchantSkinCache& cache, std::optional<std::string> character_key,
                                   int64_t identity_ms);
void load_disk_caches(StoreLock& store, std::string data_dir);

}  // namespace store
