#include "protocol/decoders/player_spawn.h"

namespace protocol {

void decode_player_spawn(StreamProcessor&, ByteView) {}

}  // namespace protocol
