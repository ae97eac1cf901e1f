#pragma once
// Strict payload readers shared by the arms: each accepts a payload and
// answers what it read, or rejects it. None logs, none writes.

#include <cstdint>
#include <map>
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

// Goods id -> quantity, as the merchant's skin packets carry them: a count
// (at most 8,192) of 8-byte entries {id 1,000,000..999,999,999, quantity at
// most 1,000,000}, no id twice. On success the cursor stands after the last
// entry.
std::optional<std::map<uint32_t, uint32_t>> read_goods_quantities(PayloadCursor& cursor);
// A count (at most 64) of five-byte entries whose first bytes differ; true
// when the whole list was read. The cursor stands where reading stopped.
bool check_keyed_entries(PayloadCursor& cursor);

}  // namespace protocol
