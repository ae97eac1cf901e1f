/*
 * Answers every input with an absent hit, without reading it.
 */
#include "capture/small_readers.h"

namespace capture {

std::optional<CompactHit> read_compact_hit(ByteView) { return std::nullopt; }

}  // namespace capture
