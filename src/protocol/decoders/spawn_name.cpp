#include "protocol/decoders/spawn_name.h"

namespace protocol {

void scan_spawn_name(StreamProcessor&, ByteView, int64_t, bool) {}

}  // namespace protocol
