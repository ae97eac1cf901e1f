/*
 * Accepts a resource status frame and returns at once, changing nothing.
 */
#include "capture/resource_frames.h"

namespace capture {

void handle_resource_status_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
