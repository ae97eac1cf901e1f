#pragma once
// Skill cooldown packets: skill use (02 38), the server's cooldown list
// (47 38) and charged skills (22 38), handed to the combat assist; and the
// aim of a skill use for the replay.

#include <cstdint>
#include <optional>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// The cooldown at the end of a skill-use frame.
struct CooldownTail {
    uint32_t cooldown_ms = 0;
    std::optional<uint8_t> charges;
    bool operator==(const CooldownTail&) const = default;
};

void handle_skill_frame(StreamProcessor& processor, ByteView frame);
void record_skill_aim(StreamProcessor& processor, ByteView frame, int64_t payload_offset);

// A raw skill number as a known skill code: the raw code, ×10, ×10 + 1, /10
// or /100 when the skill table names it, else the raw code in the player
// range 10,000,000..99,999,999.
std::optional<uint32_t> resolve_skill_code(const StreamProcessor& processor, uint32_t raw);

// A varint of 500..600,000 ending at the frame's end (or one byte before a
// final 0) and starting at or after `start`; the byte before it, when 0..3,
// is the charge count.
std::optional<CooldownTail> find_cooldown_tail(ByteView frame, int64_t start);

}  // namespace protocol
