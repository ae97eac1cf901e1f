#pragma once
// Player spawn and other-character status.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void decode_player_spawn(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
