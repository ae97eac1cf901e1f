/*
 * Accepts a cast frame and returns, leaving frame and processor untouched.
 */
#include "capture/boss_casts.h"

namespace capture {

void handle_cast_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
