/*
 * Accepts its input and returns at once, leaving the processor untouched.
 */
#include "capture/spawn_name.h"

namespace capture {

void scan_spawn_name(StreamProcessor&, ByteView, int64_t, bool) {}

}  // namespace capture
