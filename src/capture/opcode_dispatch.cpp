#include "capture/opcode_dispatch.h"

#include "capture/stream_processor.h"

namespace capture {

// The routing table is not wired in yet: frames are accepted and dropped.
void dispatch_frame(StreamProcessor&, ByteView) {}

void scan_embedded_party_frames(StreamProcessor&, ByteView) {}

}  // namespace capture
