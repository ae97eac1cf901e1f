#include "protocol/decoders/player_metadata.h"

namespace protocol {

void handle_local_player_sync(StreamProcessor&, ByteView) {}
void handle_player_metadata_048d(StreamProcessor&, ByteView) {}
void handle_inspected_stats(StreamProcessor&, ByteView) {}

}  // namespace protocol
