#pragma once
// The local player's genus pets, pets and wings as found in inflated bundles.
// The parsers land with their own issue; until then they find nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/decoders/pet_collection.h"
#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

// What a large block yields: counts for the log and the equipped wing.
struct GenusPetsCapture {
    uint64_t genus_slots = 0;
    uint64_t pets = 0;
    uint64_t owned_effects = 0;
    uint64_t wings = 0;
    uint32_t equipped_wing = 0;
    std::map<uint32_t, uint32_t> pet_values;  // from the genus-pet list (00 90)
};

// Blocks of 3,000..262,144 bytes.
std::optional<GenusPetsCapture> parse_genus_pets_bundle(ByteView block);

// Blocks of 16..2,999 bytes: the equipped wing id.
std::optional<uint32_t> parse_genus_pets_small(ByteView block);

// Holds a capture until the own character is known.
void hold_pending_bonuses(StreamProcessor& processor, const GenusPetsCapture& capture);

// Merges the entries a genus-pet list (00 90) brings into the capture.
void flush_pending_genus_entries(StreamProcessor& processor, GenusPetsCapture& capture, const GenusPetList& list);

// The pet collection (0D 90): (pet id, value) pairs.
void handle_genus_pets_packet(StreamProcessor& processor, const std::vector<std::pair<uint32_t, uint32_t>>& pets);

// Records the equipped wing of the own character (or of the pending capture
// while the own character is not known or stale).
void record_equipped_wing(StreamProcessor& processor, uint32_t wing);

}  // namespace protocol
