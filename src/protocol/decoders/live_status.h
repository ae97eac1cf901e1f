#pragma once
// Live status of players named in 97 and E2 family messages.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void decode_live_status(StreamProcessor& processor, ByteView buffer, int64_t opcode_offset);

}  // namespace protocol
