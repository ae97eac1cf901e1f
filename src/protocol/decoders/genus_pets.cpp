#include "protocol/decoders/genus_pets.h"

namespace protocol {

std::optional<GenusPetsCapture> parse_genus_pets_bundle(ByteView) { return std::nullopt; }

std::optional<uint32_t> parse_genus_pets_small(ByteView) { return std::nullopt; }

void hold_pending_bonuses(StreamProcessor&, const GenusPetsCapture&) {}

void record_equipped_wing(StreamProcessor&, uint32_t) {}

}  // namespace protocol
