#pragma once
// Offer classification: the merchant state's current stock judged against
// what the character owns (confirmed skins, owned pets and pet souls), as
// the view the merchant pages show, with a signature of the current stock.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/byte_view.h"
#include "store/merchant_state.h"

namespace merchant {

// SipHash-1-3 with both keys 0.
uint64_t siphash13(common::ByteView data);

// Classifies the state's current stock (the caller holds the state's
// mutex). A memorised view made from the same pets and souls answers again
// until the earliest refresh; every computation moves the state's revision.
store::MerchantView classify_merchant_offers(store::MerchantSkinCache& state,
                                             const std::optional<std::vector<store::OwnedPet>>& owned_pets,
                                             const std::optional<std::map<uint32_t, uint32_t>>& pet_souls,
                                             int64_t now_ms);

}  // namespace merchant
