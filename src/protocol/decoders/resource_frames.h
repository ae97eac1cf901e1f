#pragma once
// Resource status and entry tickets (0B 61, 0C 61).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_resource_status_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
