#pragma once
// The damage packet (04 38) and the skill-code rules shared with the other
// decoders. Damage records found inside other frames are decoded too, once
// each.

#include <cstdint>
#include <string>

#include "protocol/wire.h"

namespace i18n {
struct SkillNameTable;
}
namespace store {
struct HitPacket;
}

namespace protocol {

struct StreamProcessor;

// Next value of the process-wide hit sequence; the first hit gets 1.
uint64_t next_hit_sequence();

// A hit with the next sequence number and the decoding time (the replay time
// when set); every other field empty.
store::HitPacket new_hit_packet(const StreamProcessor& processor);

// True when at least one damage record was read to its end.
bool decode_damage(StreamProcessor& processor, ByteView frame, bool scan_embedded, bool synthetic);
// The same for a frame the caller has read as far as its opcode: the length
// prefix is `header` bytes wide and the opcode after it is 04 38.
bool decode_damage_records(StreamProcessor& processor, ByteView frame, int header);

// The bytes from..to (both clamped to the frame) as two upper-case hex digits
// each, joined by single spaces.
std::string hex_dump(ByteView frame, int64_t from, int64_t to);

// The skill's name; empty when the table has none.
std::string skill_name_by_code(const i18n::SkillNameTable* table, uint32_t code);

// 30,000,000..30,999,999 unchanged; otherwise the code's 10,000 base when
// that base is named and the code has no other name.
uint32_t normalize_skill_code(const StreamProcessor& processor, uint32_t code);

// 1..299,999,999, normalising to that range, and known: a 30,xxx,xxx code or
// one with a name.
bool is_valid_skill_code(const StreamProcessor& processor, uint32_t code);

}  // namespace protocol
