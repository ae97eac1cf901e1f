#include "protocol/decoders/resource_frames.h"

namespace protocol {

void handle_resource_status_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
