#include "protocol/decoders/battle_state.h"

namespace protocol {

void handle_death_event_frame(StreamProcessor&, ByteView) {}
void handle_battle_state_frame(StreamProcessor&, ByteView) {}
void handle_death_packet_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
