#pragma once
// The four arms that live in the dispatcher's prelude: main-target selection
// (34 38), the compact damage fallback (04 38), the summon link of
// "player-metadata-048D" (04 8D) and the NPC parent record of
// "spawn-status-b" (41 36). Payload offsets count from the byte after the
// opcode; the opcode follows the length prefix directly.

#include <cstdint>
#include <optional>

#include "protocol/opcode_dispatch.h"
#include "protocol/wire.h"

namespace protocol {

// 00 00 00 and a varint (bit 31 clear) that ends the payload exactly.
std::optional<uint32_t> parse_main_target_selection(ByteView payload);

struct SummonLink {
    uint32_t summon = 0;
    uint32_t owner = 0;
    // Frame offset and length of the owner's name; length 0 when the name
    // step failed (the link itself still holds).
    int64_t name_offset = 0;
    int64_t name_length = 0;
};

std::optional<SummonLink> parse_summon_link(ByteView frame, int64_t payload_offset);

struct NpcParentRecord {
    uint32_t entity = 0;
    uint32_t npc_code = 0;  // 2,000,000..2,999,999
    int32_t owner = 0;      // 0: no owner
};

// None when any condition fails, and when the owner is the entity itself.
std::optional<NpcParentRecord> parse_npc_parent_record(ByteView payload);

void select_main_target_arm(DispatchState& state);
void compact_damage_fallback_arm(DispatchState& state);
void summon_link_arm(DispatchState& state);
void npc_parent_record_arm(DispatchState& state);

}  // namespace protocol
