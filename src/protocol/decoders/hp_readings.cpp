#include "protocol/decoders/hp_readings.h"

namespace protocol {

void handle_hp_mp_frame(StreamProcessor&, ByteView) {}
void handle_remain_hp_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
