#pragma once
// Party member summary (02 97).
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void decode_party_member_summary(StreamProcessor& processor, ByteView payload);

}  // namespace protocol
