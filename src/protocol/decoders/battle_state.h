#pragma once
// Battle state (21 8D), the death event (41 36) and the boss death packet
// (2E 57): combat entry and exit, deaths, and boss kills, also for bosses
// whose spawn was missed.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_death_event_frame(StreamProcessor& processor, ByteView frame);
void handle_battle_state_frame(StreamProcessor& processor, ByteView frame);
void handle_death_packet_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
