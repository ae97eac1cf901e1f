#pragma once
// Small payload readers shared by the arms. The readers land with their own
// issue; until then each rejects.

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

std::optional<CompactHit> read_compact_hit(ByteView payload);

}  // namespace protocol
