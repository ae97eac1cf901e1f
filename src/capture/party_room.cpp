/*
 * Answers party frames with false, room parsing with nullopt, and stores no room.
 */
#include "capture/party_room.h"

namespace capture {

bool dispatch_party_family(StreamProcessor&, ByteView) { return false; }

std::optional<PartyRoom> parse_party_room(ByteView) { return std::nullopt; }

void store_party_room(combat::DataStorage*, const PartyRoom&) {}

}  // namespace capture
