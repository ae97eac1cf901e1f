#include "protocol/decoders/own_character.h"

namespace protocol {

void decode_own_character(StreamProcessor&, ByteView) {}

}  // namespace protocol
