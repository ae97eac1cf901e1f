/*
 * Accepts a spawn frame and returns at once, leaving both arguments untouched.
 */
#include "capture/player_spawn.h"

namespace capture {

void decode_player_spawn(StreamProcessor&, ByteView) {}

}  // namespace capture
