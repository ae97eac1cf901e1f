#pragma once
// Battle state, deaths and boss kills.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_death_event_frame(StreamProcessor& processor, ByteView frame);
void handle_battle_state_frame(StreamProcessor& processor, ByteView frame);
void handle_death_packet_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
