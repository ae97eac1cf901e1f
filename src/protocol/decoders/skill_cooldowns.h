#pragma once
// Skill cooldown packets.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_skill_frame(StreamProcessor& processor, ByteView frame);
void record_skill_aim(StreamProcessor& processor, ByteView frame, int64_t payload_offset);

}  // namespace protocol
