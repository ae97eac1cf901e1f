#include "protocol/decoders/periodic_damage.h"

namespace protocol {

void handle_periodic_damage_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
