// Hidden-cube sightings, merchant skins and the disk caches.

#include "store/caches.h"

#include "store/internal.h"

namespace store {

using namespace internal;

void update_hidden_cube_session(StoreLock&, const ObjectSighting&, int64_t) {}

void reset_hidden_cube_session(HiddenCubeSession& session) { session = HiddenCubeSession{}; }

void bind_merchant_skins_character(MerchantSkinCache&, std::optional<std::string>, int64_t) {}

void load_disk_caches(StoreLock&, std::string) {}

}  // namespace store
