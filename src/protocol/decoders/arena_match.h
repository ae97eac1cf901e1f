#pragma once
// The arena match message (19 E3): both teams with every member's name, job
// code and server, read strictly: a message that breaks any rule gives none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"

namespace protocol {

struct ArenaMember {
    std::string name;
    uint32_t job_code = 0;
    uint16_t server_id = 0;
};

struct ArenaTeam {
    std::vector<ArenaMember> members;
    uint8_t side = 0;  // 1 or 2
};

struct ArenaMatch {
    std::vector<ArenaTeam> teams;  // exactly two, in wire order
    uint32_t match_id = 0;
};

// `payload` is everything after the opcode.
std::optional<ArenaMatch> parse_arena_match(ByteView payload);

}  // namespace protocol
