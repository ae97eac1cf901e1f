#include "protocol/decoders/frame_stages.h"

namespace protocol {

void record_packet_times(StreamProcessor&, ByteView) {}
void handle_currency_frame(StreamProcessor&, ByteView) {}
void handle_spiritstone_frame(StreamProcessor&, ByteView) {}
void gate_artifact_siege_frame(StreamProcessor&, ByteView) {}
void gate_merchant_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
