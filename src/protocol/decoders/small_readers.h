#pragma once
// Strict payload readers shared by the arms: each accepts a payload and
// answers what it read, or rejects it. None logs, none writes.

#include <cstdint>
#include <optional>

#include "protocol/wire.h"

namespace protocol {

// One hit of the compact 04 38 form.
struct CompactHit {
    uint32_t target = 0;
    uint32_t actor = 0;
    uint32_t skill = 0;
    uint8_t kind = 0;  // type byte & 0x3F
};

// The remain-hp message: an entity with an optional HP and maximum HP.
struct RemainHp {
    uint32_t entity = 0;
    std::optional<int64_t> hp;
    std::optional<int64_t> max_hp;
};

std::optional<CompactHit> read_compact_hit(ByteView payload);
std::optional<RemainHp> read_remain_hp(ByteView payload);

}  // namespace protocol
