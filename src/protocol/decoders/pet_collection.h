#pragma once
// The own character's pet messages: the genus-pet list (00 90) and the pet
// collection (0D 90), read strictly.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/wire.h"

namespace protocol {

struct GenusPetList {
    std::map<uint32_t, uint8_t> first;    // pet id -> 1..3
    std::map<uint32_t, uint32_t> second;  // pet id -> value
};

std::optional<GenusPetList> parse_genus_pet_list(ByteView payload);

// (pet id, value) pairs in wire order.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> parse_pet_collection(ByteView payload);

}  // namespace protocol
