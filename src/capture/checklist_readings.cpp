/*
 * Accepts a packet and ignores it, leaving the processor unchanged.
 */
#include "capture/checklist_readings.h"

namespace capture {

void handle_checklist_packet(StreamProcessor&, ByteView) {}

}  // namespace capture
