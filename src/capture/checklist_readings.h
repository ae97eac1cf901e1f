#pragma once
// Checklist readings from counter packets.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "capture/wire.h"

namespace capture {

struct StreamProcessor;

void handle_checklist_packet(StreamProcessor& processor, ByteView frame);

}  // namespace capture
