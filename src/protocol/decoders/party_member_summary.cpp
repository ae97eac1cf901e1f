#include "protocol/decoders/party_member_summary.h"

namespace protocol {

void decode_party_member_summary(StreamProcessor&, ByteView) {}

}  // namespace protocol
