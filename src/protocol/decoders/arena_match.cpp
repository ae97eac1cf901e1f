#include "protocol/decoders/arena_match.h"

namespace protocol {

std::optional<ArenaMatch> parse_arena_match(ByteView) { return std::nullopt; }

}  // namespace protocol
