#include "protocol/decoders/force_info.h"

namespace protocol {

void handle_force_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
