#pragma once
// Player spawn (44 36, "player-metadata-4436") and other-character status
// (45 36): another player's nickname, class, server, HP, gear score and
// combat power. The three tail readers serve the party and force decoders too.

#include <cstdint>
#include <optional>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// Any frame; only 44 36 and 45 36 (opcode right after the length varint)
// are read.
void decode_player_spawn(StreamProcessor& processor, ByteView frame);

struct SpawnHp {
    int64_t current = 0;
    int64_t maximum = 0;
};

// The HP block at the start of a spawn tail.
std::optional<SpawnHp> read_spawn_hp_block(ByteView tail);

struct GearScoreScan {
    bool found = false;
    int64_t value = 0;  // the gear score when found, else the default
};

// A level / 0 / gear-score triple 12, 16 or 20 bytes before a DE 02 0C
// marker that has 336 bytes from it; two matches anywhere give nothing.
GearScoreScan scan_gear_score(ByteView bytes, int64_t fallback);

struct CombatPowerCandidate {
    GearScoreScan gear_score;  // scan_gear_score over the tail, the tail length as default
    int64_t combat_power = 0;
};

// The combat-power trailer at the end of a spawn tail (forms A, B, C).
std::optional<CombatPowerCandidate> read_combat_power_candidate(ByteView tail);

}  // namespace protocol
