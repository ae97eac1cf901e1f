#pragma once
// Summon and NPC creation from the 4x 36 spawn family, and the mob and boss
// registration every creation message goes through.

#include <cstdint>
#include <vector>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
struct DataStorage;
struct NpcNameTable;
}  // namespace store

namespace protocol {

struct StreamProcessor;

// The "NPC sign" that lets a 4x 36 frame other than 40 36 reach
// decode_npc_create: an entity id, an NPC code three bytes after it, and the
// catalogue (or the 10 xx 00 tag shape) vouching for that code.
bool passes_npc_sign_gate(const StreamProcessor& processor, ByteView frame, int64_t payload_start);

// Links the created entity to its owner when the payload names one, registers
// it as a mob, and records a readable NPC name when no owner was found.
void decode_npc_create(StreamProcessor& processor, ByteView frame, int64_t payload_start);

// Reads the NPC code at `start` + 3 (or scans for one) and registers the
// entity as a mob or boss; `start` is the first byte after the entity id and
// `entity` the folded id.
void register_npc_create(store::StoreLock& store, const store::NpcNameTable* catalogue, ByteView frame,
                         int64_t start, uint32_t entity, int64_t now_ms);

struct Varint64Read {
    int64_t value = -1;
    int64_t width = -1;
};

// Unsigned LEB128 of up to ten bytes (the tenth gives bit 63 only); (-1, -1)
// when cut short or the tenth byte has bit 7 set.
Varint64Read read_varint64_at(ByteView data, int64_t pos);

// Players whose class index is 6 (Elementalist). The caller holds a store lock.
std::vector<uint32_t> elementalists_in_party(const store::DataStorage& store);

// Whether the NPC catalogue lists the code (takes the catalogue's read lock).
bool shared_entity_map_contains(const store::NpcNameTable* catalogue, uint32_t code);

// Ids above 1,000,000 (as signed 32-bit) are folded into 0x4000..0x7FFF.
uint32_t fold_entity_id(uint32_t id);

}  // namespace protocol
