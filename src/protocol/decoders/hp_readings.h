#pragma once
// HP readings: entity HP and MP (1B 92), remain HP (00 8D).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_hp_mp_frame(StreamProcessor& processor, ByteView frame);
void handle_remain_hp_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
