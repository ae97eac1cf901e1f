#pragma once
// Summon and NPC creation from the 4x 36 spawn family.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void decode_npc_create(StreamProcessor& processor, ByteView frame, int64_t payload_start);

}  // namespace protocol
