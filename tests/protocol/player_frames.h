#pragma once
// Player records built by hand: name records, spawn tails (HP block, gear
// score, combat-power trailer) and the own-character payload.

#include <cstdint>
#include <optional>
#include <string_view>

#include "game_frames.h"

namespace protocol::testing {

// A name behind its one-byte length.
inline Bytes short_name(std::string_view name) { return join({{static_cast<uint8_t>(name.size())}, text(name)}); }

// Entity varint, four bytes, flag byte with bit 0, length, name.
inline Bytes name_record(uint32_t entity, std::string_view name, uint32_t four = 0) {
    return join({varint(entity), le32(four), {0x01, static_cast<uint8_t>(name.size())}, text(name)});
}

inline Bytes hp_block(uint64_t current, uint64_t maximum) {
    return join({{0x01, 0x02, 0x80, 0x52}, f32(1.5f), f32(-2.0f), f32(3.0f), f32(1000.0f), {0x00, 0x00, 0x01},
                 varint(current), varint(maximum), le32(1), le32(2)});
}

// Level, 0, gear score, four bytes, the DE 02 0C marker and 336 bytes from it.
inline Bytes gear_score_block(uint32_t level, uint32_t gear_score) {
    Bytes out = join({le32(level), le32(0), le32(gear_score), le32(0), {0xDE, 0x02, 0x0C}});
    out.resize(out.size() + 333, 0);
    return out;
}

// Form A: marker, v, c, power, 0.
inline Bytes power_trailer(int64_t power, uint32_t marker = 533'460'001) {
    return join({le32(marker), le32(5000), le32(12), le64(static_cast<uint64_t>(power)), {0x00}});
}

// The own-character payload after 33 36.
inline Bytes own_character_payload(uint32_t entity, std::string_view name, uint16_t server, uint32_t job,
                                   uint32_t level, std::optional<uint16_t> gear_score, int32_t char_no = 3) {
    Bytes out = join({name_record(entity, name, static_cast<uint32_t>(char_no)), le16(server), le32(job), {0x00},
                      le32(level)});
    if (gear_score) out = join({out, le16(*gear_score)});
    return out;
}

}  // namespace protocol::testing
