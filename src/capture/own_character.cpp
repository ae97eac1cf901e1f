/*
 * Takes an own-character frame and returns without touching the processor.
 */
#include "capture/own_character.h"

namespace capture {

void decode_own_character(StreamProcessor&, ByteView) {}

}  // namespace capture
