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

// The counters of a checklist packet; none when it cannot be read. The
// character tracking owns the layouts; until they land nothing is read.
std::optional<std::vector<store::ReadingUpdate>> parse_checklist_counters(uint16_t opcode, ByteView payload);

// `count` eight-byte entries from `position` as (low, high) 32-bit halves;
// advances `position` past them. None when count > 1,024 or they do not fit.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> read_u64_array(ByteView payload, int64_t& position,
                                                                         uint32_t count);

// Reads a checklist packet and applies its counters; the caller holds the
// checklist's lock.
void handle_checklist_packet(store::ChecklistState& checklist, uint16_t opcode, ByteView payload, int64_t now_ms);

// The shop step: what to record for a 01 8C payload whose counters parsed
// as `readings`, with zero placeholders for the NPC's goods the packet did
// not list. None when nothing is to be recorded.
std::optional<std::vector<store::ReadingUpdate>> complete_shop_readings(store::StoreLock* store, ByteView payload,
                                                                        std::vector<store::ReadingUpdate> readings,
                                                                        const nlohmann::json& metadata);

}  // namespace protocol
