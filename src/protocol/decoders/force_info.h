#pragma once
// Force (alliance and legion) packets, xx 96.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_force_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
