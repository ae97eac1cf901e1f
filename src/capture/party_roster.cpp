/*
 * Takes a party roster frame and returns without changing the processor.
 */
#include "capture/party_roster.h"

namespace capture {

void handle_party_roster_frame(StreamProcessor&, ByteView) {}

}  // namespace capture
