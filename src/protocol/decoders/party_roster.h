#pragma once
// The party roster message (00 92).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_party_roster_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
