/*
 * Takes a frame and discards it, leaving the processor untouched.
 */
#include "capture/force_info.h"

namespace capture {

void handle_force_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
