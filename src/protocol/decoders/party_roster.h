#pragma once
// The party roster message (00 92): the members of the local player's party
// with nickname, server, class, HP, gear score and combat power, read
// strictly; the nicknames go to the store's roster, the stats by name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

struct PartyRosterMember {
    std::string name;
    int64_t current_hp = 0;
    int64_t max_hp = 0;
    uint32_t gear_score = 0;
    int64_t combat_power = 0;
    uint32_t job_code = 0;
    uint16_t server_id = 0;
};

struct PartyRoster {
    std::vector<PartyRosterMember> members;  // message order
    uint64_t party_id = 0;
};

// `payload` follows the opcode. None when any rule fails.
std::optional<PartyRoster> decode_party_roster(ByteView payload);

void handle_party_roster_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
