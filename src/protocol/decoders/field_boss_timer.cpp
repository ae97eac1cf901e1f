#include "protocol/decoders/field_boss_timer.h"

namespace protocol {

void log_timer_candidates(StreamProcessor&, ByteView) {}
void log_map_contents(StreamProcessor&, ByteView) {}
void log_countdown_table(StreamProcessor&, ByteView) {}
void handle_field_boss_timer_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
