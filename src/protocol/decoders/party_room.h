#pragma once
// Party family dispatch (0B 97, 16 97, 1D 97 ...) and the party room (02 97).
// Decoding lands with its own issue; until then nothing is handled.

#include <optional>

#include "protocol/wire.h"

namespace store {
struct StoreLock;
}

namespace protocol {

struct StreamProcessor;

// The party room as the game lists it; its fields come with the decoder.
struct PartyRoom {};

// Whether the frame was taken by the party family.
bool dispatch_party_family(StreamProcessor& processor, ByteView frame);

std::optional<PartyRoom> parse_party_room(ByteView payload);

// Replaces the store's room.
void store_party_room(store::StoreLock* store, const PartyRoom& room);

}  // namespace protocol
