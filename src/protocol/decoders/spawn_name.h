#pragma once
// Spawn-name scan of 45 36 and 44 36 frames.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void scan_spawn_name(StreamProcessor& processor, ByteView frame, int64_t payload_start, bool strict);

}  // namespace protocol
