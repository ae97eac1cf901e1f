#pragma once
// Small readers and log helpers shared by the dispatcher's arms: short
// names, a name ending at a known position, the entity-hp-mp body, a
// three-float position, the per-opcode log budget, the assist gate and the
// one-line entity description of the "npc_events" logs.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
}

namespace protocol {

struct HpMpBody {
    uint32_t entity = 0;  // 1..9,999,999
    uint64_t current = 0;
    uint64_t maximum = 0;  // at least current, not 0
    bool flag = false;     // the payload's last byte is 1
};

struct Position3 {
    float x = 0;
    float y = 0;
    float z = 0;
};

// Skips an optional zero byte and a short name (length byte 1..36, valid
// UTF-8); answers the position of the length byte when no name is there.
int64_t skip_short_name(ByteView data, int64_t pos);

// The cleaned name whose bytes end at `end` (or at end - 1), preceded by its
// length byte at or after `lower_bound`; the shortest length wins.
std::optional<std::string> find_name_before(ByteView data, int64_t end, int64_t lower_bound);

// Three varints (entity, current, maximum) and exactly 25 bytes after them,
// the last of which is 0 or 1.
std::optional<HpMpBody> decode_hp_mp_body(ByteView payload);

// Three little-endian floats at `offset`, each finite with |v| <= 1,000,000.
std::optional<Position3> read_position(ByteView data, int64_t offset);

// Process-wide budget of descriptions per opcode: true 400 times per pair,
// false afterwards.
bool take_opcode_log_slot(uint8_t first, uint8_t second);

// Whether the actor's skill events matter to the combat assist.
bool is_assist_relevant(const store::StoreLock* store, uint32_t actor, uint32_t target);

// "e=" entity, with the mob code, boss mark and HP share when the store
// knows the entity as a mob.
std::string describe_entity(const store::StoreLock* store, uint32_t entity);

}  // namespace protocol
