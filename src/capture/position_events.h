#pragma once
// Map and position events.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "capture/wire.h"

namespace capture {

struct StreamProcessor;

void handle_position_frame(StreamProcessor& processor, ByteView frame);

}  // namespace capture
