#pragma once
// The merchant view of the character now played: who it is and which pets
// it owns come from the store, the merchant state is moved to it, and its
// offers are classified.

#include <cstdint>
#include <optional>
#include <string>

#include "store/data_storage.h"

namespace merchant {

// The own character's bonuses key when its identity is usable (a nickname,
// no login capture pending, identified, a global-service server id) and the
// nickname is not empty; none otherwise. The caller holds the store's lock.
std::optional<std::string> merchant_bonuses_key(const store::DataStorage& store);

// Under the store's read lock and the merchant state's mutex: moves the
// state to the own character and answers the classification of its offers
// at `now_ms` (the server-clock corrected wall time). `server_offset_ms`,
// `background_state` and `background_available` are left for the caller.
store::MerchantView current_merchant_view(store::StoreLock& store, int64_t now_ms);

}  // namespace merchant
