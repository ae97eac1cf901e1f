#pragma once
// The own-character record (33 36): the one message that names the local
// player. It switches the store to this character and anchors the local
// player binding.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// Any frame; only 33 36 (opcode right after the length varint) is read.
void decode_own_character(StreamProcessor& processor, ByteView frame);

// The payload after the opcode, read up to the level; the raw scanner reads
// embedded copies with it too.
struct OwnCharacterRecord {
    uint32_t entity = 0;  // 1..9,999,999
    int32_t char_no = 0;
    std::string_view raw_name;  // view into the payload
    int64_t id_width = 0;
    int64_t record_length = 0;  // R: id width + 6 + name length
    uint16_t server_id = 0;
    uint32_t job_code = 0;
    uint32_t level = 0;
    std::optional<uint16_t> gear_score;  // when the payload reaches R + 13
};

std::optional<OwnCharacterRecord> read_own_character(ByteView payload);

}  // namespace protocol
