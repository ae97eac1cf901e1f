#pragma once
// NPC and boss state packets: arena hand-off, boss state, NPC observation and
// state, diagnostic dumps. Decoding lands with its own issue; until then the
// steps look at nothing.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

struct BossIdAt {
    uint32_t entity = 0;
    int32_t width = 0;  // bytes of the id's varint
};

// A boss entity id at one of the candidate positions of the frame.
std::optional<BossIdAt> first_boss_id_at(StreamProcessor& processor, std::span<const int64_t> positions,
                                         ByteView frame);

// Arena matching (19 E3, a flag byte allowed before it).
void handle_arena_match_frame(StreamProcessor& processor, ByteView frame);

// Boss state, NPC observation and state, and the dumps.
void handle_npc_state_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
