#include "protocol/decoders/checklist_readings.h"

namespace protocol {

void handle_checklist_packet(StreamProcessor&, ByteView) {}

}  // namespace protocol
