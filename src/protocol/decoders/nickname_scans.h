#pragma once
// Frame-wide nickname scans, the player-metadata name frames (0B 94, 09 94)
// and the shared name binder. The scans only propose names: the store's
// binding decides whether one is accepted.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// Whether a name was bound.
bool scan_frame_names(StreamProcessor& processor, ByteView frame);

// Binds the name at name_offset (name_length bytes) to the entity; false
// when the entity is already named or is a summon, or the name is unusable.
bool bind_name_from_packet(StreamProcessor& processor, ByteView frame, uint32_t entity, int64_t name_offset,
                           int64_t name_length);

// 0B 94 and 09 94.
void handle_player_metadata_names(StreamProcessor& processor, ByteView frame);

struct FlaggedU32 {
    bool ok = false;
    uint32_t value = 0;
};

// A flags byte below 32; a string when bit 0 is set; a 4-byte little-endian
// value; then one byte for bit 1, one for bit 2, five for bit 3 and one when
// the flags are 16 or more. ok only when every part lies inside the data;
// the cursor ends after the last part read.
FlaggedU32 read_flagged_u32(PayloadCursor& cursor);

}  // namespace protocol
