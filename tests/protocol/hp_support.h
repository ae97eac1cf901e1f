#pragma once
// HP entries as the remain-HP frames carry them.

#include <cstdint>

#include "game_frames.h"

namespace protocol::testing {

// A tag byte, then the value as two little-endian halves.
inline Bytes hp_entry(uint8_t tag, int64_t value) {
    return join({{tag}, le32(static_cast<uint32_t>(value)), le32(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32))});
}

}  // namespace protocol::testing
