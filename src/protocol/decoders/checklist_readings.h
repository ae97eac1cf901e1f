#pragma once
// Checklist readings from counter packets.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_checklist_packet(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
