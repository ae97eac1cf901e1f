/*
 * Both handlers accept their input and return at once, changing nothing.
 */
#include "capture/skill_cooldowns.h"

namespace capture {

void handle_skill_frame(StreamProcessor&, ByteView) {}
void record_skill_aim(StreamProcessor&, ByteView, int64_t) {}

}  // namespace capture
