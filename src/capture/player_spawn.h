#pragma once
// Player spawn and other-character status.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "capture/wire.h"

namespace capture {

struct StreamProcessor;

void decode_player_spawn(StreamProcessor& processor, ByteView frame);

}  // namespace capture
