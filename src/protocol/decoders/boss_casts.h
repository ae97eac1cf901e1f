#pragma once
// Boss casts (09 38).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_cast_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
