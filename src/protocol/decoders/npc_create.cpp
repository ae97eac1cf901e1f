#include "protocol/decoders/npc_create.h"

namespace protocol {

void decode_npc_create(StreamProcessor&, ByteView, int64_t) {}

}  // namespace protocol
