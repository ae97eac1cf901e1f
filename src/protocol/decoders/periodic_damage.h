#pragma once
// Periodic damage packets (05 38, 06 38).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_periodic_damage_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
