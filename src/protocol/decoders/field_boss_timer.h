#pragma once
// Field-boss timer packet and the timer discovery logs.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void log_timer_candidates(StreamProcessor& processor, ByteView frame);
void log_map_contents(StreamProcessor& processor, ByteView frame);
void log_countdown_table(StreamProcessor& processor, ByteView frame);
void handle_field_boss_timer_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
