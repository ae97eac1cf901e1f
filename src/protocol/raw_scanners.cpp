#include "protocol/raw_scanners.h"

#include "protocol/stream_processor.h"

namespace protocol {

// The scanners are not wired in yet: each looks at nothing.
void scan_raw_summon_owner(StreamProcessor&, ByteView) {}
void scan_raw_own_character(StreamProcessor&, ByteView) {}
void scan_raw_local_player_id(StreamProcessor&, ByteView) {}
void scan_raw_id_samples(StreamProcessor&, ByteView) {}
void scan_raw_embedded_spawn(StreamProcessor&, ByteView) {}
void scan_raw_gear_score(StreamProcessor&, ByteView) {}

}  // namespace protocol
