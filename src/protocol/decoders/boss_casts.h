#pragma once
// Boss casts (09 38): plausible casts go to the assist's boss-cast table and,
// with a valid position, to the replay.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_cast_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
