#include "protocol/decoders/boss_casts.h"

namespace protocol {

void handle_cast_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
