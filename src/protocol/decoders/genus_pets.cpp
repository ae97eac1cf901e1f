#include "protocol/decoders/genus_pets.h"

namespace protocol {

std::optional<GenusPetsCapture> parse_genus_pets_bundle(ByteView) { return std::nullopt; }

std::optional<uint32_t> parse_genus_pets_small(ByteView) { return std::nullopt; }

void hold_pending_bonuses(StreamProcessor&, const GenusPetsCapture&) {}

void flush_pending_genus_entries(StreamProcessor&, GenusPetsCapture&, const GenusPetList&) {}

void handle_genus_pets_packet(StreamProcessor&, const std::vector<std::pair<uint32_t, uint32_t>>&) {}

void record_equipped_wing(StreamProcessor&, uint32_t) {}

}  // namespace protocol
