/*
 * Takes a party member summary and returns, leaving the processor unchanged.
 */
#include "capture/party_member_summary.h"

namespace capture {

void decode_party_member_summary(StreamProcessor&, ByteView) {}

}  // namespace capture
