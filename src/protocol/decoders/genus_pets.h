#pragma once
// The own character's genus slots, owned pets and wings, found by their byte
// patterns in inflated bundles and in the genus-pet list (00 90), and the
// pet soul gains of the pet collection (0D 90).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/decoders/pet_collection.h"
#include "protocol/wire.h"
#include "store/bonuses.h"

namespace protocol {

struct StreamProcessor;

using PetSoulPairs = std::vector<std::pair<uint32_t, uint32_t>>;  // (pet id, souls gained)

// Genus groups, the longest owned-pet run, the longest wing run (3 or more)
// and the equipped-wing list of one buffer, as a capture with an empty
// identity; none when the buffer holds none of the four.
std::optional<store::LocalPlayerBonuses> parse_genus_pets_bundle(ByteView block);

// The first equipped-wing list of one buffer: its first wing id.
std::optional<uint32_t> parse_genus_pets_small(ByteView block);

// Hands a capture to the store (held while the own character is not known).
void hold_pending_bonuses(StreamProcessor& processor, store::LocalPlayerBonuses capture);

// The record's owned pets become `pets`; its pet count and pet effects
// follow them (the stat row of each pet's own level).
void apply_owned_pets(store::LocalPlayerBonuses& record, std::vector<store::OwnedPet> pets);

// Soul gains applied to one record: the farming list, then (when the record
// knows its souls and pets) the souls with the levels they buy. Answers
// whether the record changed.
bool apply_genus_pet_pairs(store::LocalPlayerBonuses& record, const PetSoulPairs& pairs);

// The pet collection (0D 90): soul gains of the own character's pets.
void handle_genus_pets_packet(StreamProcessor& processor, const PetSoulPairs& pairs);

// The equipped wing of a small bundle.
void record_equipped_wing(StreamProcessor& processor, uint32_t wing);

}  // namespace protocol
