#include "protocol/decoders/skill_cooldowns.h"

namespace protocol {

void handle_skill_frame(StreamProcessor&, ByteView) {}
void record_skill_aim(StreamProcessor&, ByteView, int64_t) {}

}  // namespace protocol
