#pragma once
// Resource status and entry tickets (0B 61 full status, 0C 61 update): the
// odyle reading and the counted entry tickets, for the account resources and
// the checklist.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void handle_resource_status_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
