#pragma once
// The damage packet (04 38) and the skill-code rules shared with the other
// decoders. The record decoder lands with its own issue; until then it
// handles nothing.

#include <cstdint>
#include <string>

#include "protocol/wire.h"

namespace i18n {
struct SkillNameTable;
}

namespace protocol {

struct StreamProcessor;

// True when at least one damage record was read to its end.
bool decode_damage(StreamProcessor& processor, ByteView frame, bool scan_embedded, bool synthetic);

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
