#pragma once
// Frame-time, currency and spiritstone stages; the artifact-siege and merchant gates.
// Decoding lands with its own issue; until then the arm looks at nothing.

#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

struct StreamProcessor;

void record_packet_times(StreamProcessor& processor, ByteView frame);
void handle_currency_frame(StreamProcessor& processor, ByteView frame);
void handle_spiritstone_frame(StreamProcessor& processor, ByteView frame);
void gate_artifact_siege_frame(StreamProcessor& processor, ByteView frame);
void gate_merchant_frame(StreamProcessor& processor, ByteView frame);

}  // namespace protocol
