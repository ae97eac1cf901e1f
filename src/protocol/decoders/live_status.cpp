#include "protocol/decoders/live_status.h"

namespace protocol {

void decode_live_status(StreamProcessor&, ByteView, int64_t) {}

}  // namespace protocol
