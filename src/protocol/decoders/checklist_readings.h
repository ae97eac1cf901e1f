#pragma once
// Checklist readings from counter packets: the fifteen checklist opcodes go
// to the checklist's packet handler, except an NPC shop's purchase state
// (01 8C), whose unlisted goods are added here as zero readings.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/wire.h"
#include "store/checklist.h"

namespace store {
struct StoreLock;
struct ChecklistState;
}  // namespace store

namespace protocol {

struct StreamProcessor;

inline constexpr uint16_t kShopPurchaseOpcode = 0x018C;

// The dispatcher's checklist step for one frame (opcode right after the
// length varint).
void route_checklist_frame(StreamProcessor& processor, ByteView frame);

// The counter updates of one checklist packet (opcode with its first wire
// byte high), in payload order: every counter opcode, the resource statuses
// 0B 61/0C 61 and the shop packets 01 8C, 03 8C and 8E 56. None when the
// payload breaks a rule of its opcode or the opcode is none of these; never
// a partial list. Reads the checklist metadata, changes nothing.
std::optional<std::vector<store::ChecklistUpdate>> parse_checklist_counters(uint16_t opcode, ByteView payload);

// The (command id, count) pairs whose command has a non-negative cap not
// below the count, in order.
std::vector<std::pair<uint32_t, uint32_t>> filter_commands_within_cap(
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

// `count` eight-byte entries from `position` as (low, high) 32-bit halves;
// advances `position` past them. None when count > 1,024 or they do not fit.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> read_u64_array(ByteView payload, int64_t& position,
                                                                         uint32_t count);

// Parses a checklist packet and submits its updates as one batch, unless it
// repeats the last packet handed on (same millisecond, opcode and bytes);
// the caller holds the checklist's lock.
void handle_checklist_packet(store::ChecklistState& checklist, uint16_t opcode, ByteView payload, int64_t now_ms);

// The shop step: what to record for a 01 8C payload whose counters parsed
// as `readings`, with zero readings for the NPC's goods the packet did not
// list. None when nothing is to be recorded.
std::optional<std::vector<store::ChecklistUpdate>> complete_shop_readings(store::StoreLock* store, ByteView payload,
                                                                          std::vector<store::ChecklistUpdate> readings,
                                                                          const nlohmann::json& metadata);

}  // namespace protocol
