#include "protocol/decoders/party_room.h"

namespace protocol {

bool dispatch_party_family(StreamProcessor&, ByteView) { return false; }

std::optional<PartyRoom> parse_party_room(ByteView) { return std::nullopt; }

void store_party_room(store::StoreLock*, const PartyRoom&) {}

}  // namespace protocol
