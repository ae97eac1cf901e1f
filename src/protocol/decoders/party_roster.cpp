#include "protocol/decoders/party_roster.h"

namespace protocol {

void handle_party_roster_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
