#pragma once
// Compressed bundles: inflating one and walking the frames inside.

#include "capture/wire.h"

namespace capture {

struct StreamProcessor;

// `bundle` runs from the first FF to the end of its frame; `following` is
// what the caller's buffer holds after that frame (empty when nothing).
void decode_bundle(StreamProcessor& processor, ByteView bundle, ByteView following);

// Walks an inflated block frame by frame.
void dispatch_bundle(StreamProcessor& processor, ByteView inflated);

}  // namespace capture
