/*
 * Takes an NPC-create frame and returns without reading or storing anything.
 */
#include "capture/npc_create.h"

namespace capture {

void decode_npc_create(StreamProcessor&, ByteView, int64_t) {}

}  // namespace capture
