#include "protocol/decoders/small_readers.h"

namespace protocol {

std::optional<CompactHit> read_compact_hit(ByteView) { return std::nullopt; }

}  // namespace protocol
