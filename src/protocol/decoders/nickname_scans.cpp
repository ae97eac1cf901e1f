#include "protocol/decoders/nickname_scans.h"

namespace protocol {

bool scan_frame_names(StreamProcessor&, ByteView) { return false; }

bool bind_name_from_packet(StreamProcessor&, ByteView, uint32_t, int64_t, int64_t) { return false; }

void handle_player_metadata_names(StreamProcessor&, ByteView) {}

FlaggedU32 read_flagged_u32(PayloadCursor& cursor) {
    FlaggedU32 out;
    const auto flags = cursor.read_u8();
    if (!flags || *flags >= 32) return out;
    if ((*flags & 0x01) && !cursor_read_string(cursor)) return out;
    const auto value = cursor.read_u32_le();
    if (!value) return out;
    if ((*flags & 0x02) && !cursor.skip(1)) return out;
    if ((*flags & 0x04) && !cursor.skip(1)) return out;
    if ((*flags & 0x08) && !cursor.skip(5)) return out;
    if (*flags >= 16 && !cursor.skip(1)) return out;
    out.ok = true;
    out.value = *value;
    return out;
}

}  // namespace protocol
