#pragma once
// Periodic damage packets: applications of damage over time (05 38), which
// become hits with the dot mark and keep the DOT attribution tables, and the
// compact periodic ticks (06 38), which are only traced.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_periodic_damage_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
