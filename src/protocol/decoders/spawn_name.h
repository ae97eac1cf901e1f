#pragma once
// Spawn-name scan of 45 36 and 44 36 frames: the nickname sits somewhere in
// the first 120 bytes after the entity id; a bounded search finds it and the
// store decides, with the roster, whether it may replace an older name.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// `frame` is whatever holds the record (a whole frame, or a raw span);
// `payload_start` is the first byte after the two opcode bytes. `strict`
// (45 36) demands a class code after the name and marks a near name as
// validated for the store.
void scan_spawn_name(StreamProcessor& processor, ByteView frame, int64_t payload_start, bool strict);

}  // namespace protocol
