#pragma once
// Local player synchronisation (20 36), the 04 8D names arm and inspected
// stats (50 36, the answer to the user's inspection of a character).

#include <cstdint>
#include <optional>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_local_player_sync(StreamProcessor& processor, ByteView frame);
void handle_player_metadata_048d(StreamProcessor& processor, ByteView frame);
void handle_inspected_stats(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
