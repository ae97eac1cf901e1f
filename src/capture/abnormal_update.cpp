/*
 * Accepts a buff frame and returns, leaving frame and processor untouched.
 */
#include "capture/abnormal_update.h"

namespace capture {

void handle_buff_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
