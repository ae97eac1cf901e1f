#include "capture/bundle.h"

#include "capture/stream_processor.h"

namespace capture {

// Inflation is not wired in yet: bundles are accepted and dropped.
void decode_bundle(StreamProcessor&, ByteView, ByteView) {}

void dispatch_bundle(StreamProcessor&, ByteView) {}

}  // namespace capture
