#pragma once
// Routes one plain frame to the decoders, and finds party frames embedded in
// larger ones.

#include "capture/wire.h"

namespace capture {

struct StreamProcessor;

// One complete plain frame, from its first length byte. Frames shorter than
// 3 bytes are ignored.
void dispatch_frame(StreamProcessor& processor, ByteView frame);

// Second pass over a plain frame (and over an inflated bundle) for party
// sub-frames embedded in it.
void scan_embedded_party_frames(StreamProcessor& processor, ByteView bytes);

}  // namespace capture
