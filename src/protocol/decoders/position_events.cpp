#include "protocol/decoders/position_events.h"

namespace protocol {

void handle_position_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
