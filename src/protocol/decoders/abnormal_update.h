#pragma once
// Buff (abnormal) packets.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_buff_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
