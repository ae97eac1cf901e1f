/*
 * Accepts a frame and discards it: the handler's body is empty.
 */
#include "capture/periodic_damage.h"

namespace capture {

void handle_periodic_damage_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
