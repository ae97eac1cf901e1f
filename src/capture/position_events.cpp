/*
 * Accepts a position frame and returns at once, leaving both arguments untouched.
 */
#include "capture/position_events.h"

namespace capture {

void handle_position_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
