/*
 * Takes a frame and a number and uses neither.
 */
#include "capture/live_status.h"

namespace capture {

void decode_live_status(StreamProcessor&, ByteView, int64_t) {}

}  // namespace capture
