#pragma once
// Force (alliance and legion) packets, xx 96: decoded strictly into force
// events for the store, whose members are then filed by name, class, server,
// gear score, combat power and HP.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire.h"
#include "store/force_roster.h"

namespace protocol {

struct StreamProcessor;

// The single-bit fields of a message: each takes the next bit of the current
// bit byte, and a new byte is read when the last one is used up.
struct PackedBits {
    uint8_t byte = 0;
    int used = 8;
    std::optional<bool> read(PayloadCursor& cursor);
};

// A member nickname as the force and party messages carry it: trailing NULs
// dropped; 1..32 characters, none a control character or white space.
std::optional<std::string> member_nickname(std::string_view text);

std::optional<store::ForceMember> read_force_member(PayloadCursor& cursor, PackedBits& bits);
std::optional<store::ForceParty> read_force_party(PayloadCursor& cursor, PackedBits& bits);

// `payload` follows the opcode (first byte, 96). None for a message that
// breaks a rule or an opcode outside the family.
std::optional<store::ForceEvent> decode_force_event(uint8_t first, ByteView payload);

void handle_force_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
