#pragma once
// Buff (abnormal) packets: live-buff-apply (2A 38), live-buff-heartbeat
// (2B 38) and buff-cancellation (2C 38). A strict decoder reads each; when it
// rejects a frame, the older lenient reader of that opcode runs instead.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

struct AbnormalEntry {
    bool has_position = false;
    float x = 0, y = 0, z = 0;
    int64_t duration_ms = 0;  // -1: permanent
    uint32_t slot = 0;
    uint32_t abnormal_id = 0;
    uint32_t caster = 0;
    bool ended = false;
    uint8_t effect_level = 0;
};

struct AbnormalUpdate {
    uint32_t entity = 0;
    std::vector<AbnormalEntry> entries;
};

struct AbnormalRemoval {
    uint32_t entity = 0;
    std::vector<uint32_t> slots;
};

// `payload` starts after the opcode. None unless every field is well formed
// and the payload ends right after the last entry.
std::optional<AbnormalUpdate> decode_abnormal_update(ByteView payload, bool is_heartbeat);
std::optional<AbnormalRemoval> decode_abnormal_removal(ByteView payload);

void handle_buff_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
