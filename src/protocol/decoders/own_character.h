#pragma once
// The own-character record (33 36).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void decode_own_character(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
